/*
 * Defines the single shared record, with every field starting at zero.
 */
#include "controller/motion_state.h"

MotionState motionState{};
