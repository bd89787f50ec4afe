/*
 * Turns text into numbers and numbers into a five-figure summary line. The values are sorted once,
 * and the quartiles and the median are then read from that one sorted series by interpolation.
 */
#include "tools/bench/statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace qvbench {
namespace {

// The q-quantile of sorted values, between the ranks around q * (n - 1).
double quantile(const std::vector<double>& sorted, double q)
{
    // Needs at least one value, as size() - 1 would wrap round on an empty vector; spreadOf
    // refuses that case first. For 10, 20, 30, 40 and q = 0.25 the rank is 0.75, which gives 10 +
    // 10 * 0.75 = 17.5.
    const double rank = q * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(rank));
    // Held at the last index, so a single value is interpolated with itself.
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    const double fraction = rank - static_cast<double>(below);
    return sorted[below] + (sorted[above] - sorted[below]) * fraction;
}

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

Spread spreadOf(std::vector<double> values)
{
    if (values.empty()) throw std::invalid_argument("no values");
    std::sort(values.begin(), values.end());
    return {values.front(), quantile(values, 0.25), quantile(values, 0.5), quantile(values, 0.75),
            values.back()};
}

std::string spreadText(const Spread& spread, int decimals)
{
    return "median " + fixed(spread.median, decimals) + ", min " + fixed(spread.minimum, decimals) +
           ", Q1 " + fixed(spread.lowerQuartile, decimals) + ", Q3 " +
           fixed(spread.upperQuartile, decimals) + ", max " + fixed(spread.maximum, decimals);
}

std::vector<double> parseValues(const std::string& text)
{
    std::vector<double> values;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        char* end = nullptr;
        const double value = std::strtod(word.c_str(), &end);
        // The whole word must be consumed, so "12ms" is refused. strtod also accepts "inf" and
        // "nan" and overflows to infinity, hence the finiteness test.
        if (end != word.c_str() + word.size() || !std::isfinite(value))
            throw std::invalid_argument("not a number: '" + word + "'");
        values.push_back(value);
    }
    return values;
}

}  // namespace qvbench
