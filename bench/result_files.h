#pragma once
// The benchmark's files for a person to look at: every tick sample as CSV,
// and one SVG picture (written here, no plotting tool needed) with the
// lateness histogram and the lateness over time of our timer and both
// references, unloaded and loaded.
//
// Thread safety: any thread. Returns false (and says why in `error`) when a
// file cannot be written.

#include "bench/tick_samples.h"

#include <string>
#include <vector>

bool writeSamplesCsv(const std::string &path, const std::vector<TickSample> &samples, std::string &error);
bool writeLatenessSvg(const std::string &path, const std::vector<TickSample> &samples, std::string &error);
