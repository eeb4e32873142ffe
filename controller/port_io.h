#pragma once
// The parallel-port boundary, whole: the register layout the controller
// writes and reads (port_registers.h), the result codes of asking for and
// using a port (port_result.h), what a backend reports of its port
// (port_report.h), and the interface every backend offers (port_backend.h).
// Each header holds one of these; this one brings them all.

#include "controller/port_backend.h"
#include "controller/port_registers.h"
#include "controller/port_report.h"
#include "controller/port_result.h"
