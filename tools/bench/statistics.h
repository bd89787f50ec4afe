// The figures scripts/bench prints for a series of measurements: the median and the spread
// (minimum, lower and upper quartile, maximum).
//
// Quartiles and median interpolate linearly between the two nearest ranks of the sorted values
// (the q-quantile of n values sits at rank q * (n - 1), counted from 0), so one value gives itself
// everywhere and an even count gives the mean of the two middle values as the median.
#pragma once

#include <string>
#include <vector>

namespace qvbench {

struct Spread {
    double minimum = 0;
    double lowerQuartile = 0;
    double median = 0;
    double upperQuartile = 0;
    double maximum = 0;
};

// The spread of `values` in any order; std::invalid_argument for an empty series.
Spread spreadOf(std::vector<double> values);

// "median 12.345, min 10.000, Q1 11.000, Q3 13.000, max 20.000" with `decimals` places.
std::string spreadText(const Spread& spread, int decimals);

// The numbers of a text, separated by white space; std::invalid_argument naming the first word
// that is not a finite number.
std::vector<double> parseValues(const std::string& text);

}  // namespace qvbench
