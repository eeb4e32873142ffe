#pragma once
// Order statistics for the benchmark's tables. NaN values are ignored; an
// empty set gives NaN.

#include <vector>

// The value at quantile q (0..1) by nearest rank.
double quantile(std::vector<double> values, double q);
double median(std::vector<double> values);
double maximum(const std::vector<double> &values);
double minimum(const std::vector<double> &values);
