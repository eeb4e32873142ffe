/*
 * Turns the tick samples into a CSV table and an SVG picture, each built as text in memory and
 * then written by save in one go. The picture has four panels: histograms above, tick-by-tick
 * plots below, unloaded on the left and loaded on the right. Every panel function draws its frame
 * first and then filters the full sample list by source and load. Colours, legend and curves all
 * follow the order of kSources.
 */
#include "bench/result_files.h"

#include "bench/bench_moves.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr std::array<Source, 3> kSources{Source::ours, Source::raw, Source::qtimer};

const char *colourOf(Source source) {
    switch (source) {
    case Source::ours: return "#d62728";
    case Source::raw: return "#1f77b4";
    case Source::qtimer: return "#2ca02c";
    }
    // Reached only by a value outside the enum; the switch has no default, so compilers can warn
    // when a new source lacks a case.
    return "#000";
}

const char *legendOf(Source source) {
    switch (source) {
    case Source::ours: return "TThreadedTimer (the window's axis timers)";
    case Source::raw: return "bare SCHED_FIFO thread, no hand-off";
    case Source::qtimer: return "QTimer (PreciseTimer) on the main thread";
    }
    return "";
}

// Lateness is drawn on a log scale from 1 us to 100 ms; anything below 1 us
// (a tick right on time) sits on the bottom line.
constexpr double kLogLow = 0.0;  // log10(1 us)
constexpr double kLogHigh = 5.0; // log10(100 ms)

// Raising the value to 1 before the logarithm keeps zero and negative lateness, a tick that came
// early, out of log10. So -3 us gives 0, 100 us gives 2, and 1 s is held at 5.
double logLateness(double us) { return std::clamp(std::log10(std::max(us, 1.0)), kLogLow, kLogHigh); }

struct Panel {
    double x, y, w, h;
};

// Draws the border, the title and the six decade lines. The lateness axis runs along x for a
// histogram and along y for a plot over time.
void axisFrame(std::ostream &svg, const Panel &p, const std::string &title, bool logX) {
    svg << "<rect x='" << p.x << "' y='" << p.y << "' width='" << p.w << "' height='" << p.h
        << "' fill='none' stroke='#444'/>\n";
    svg << "<text x='" << p.x + p.w / 2 << "' y='" << p.y - 8 << "' text-anchor='middle' font-size='13'>" << title
        << "</text>\n";
    static const char *const kDecades[] = {"1 us", "10 us", "100 us", "1 ms", "10 ms", "100 ms"};
    for (int d = 0; d <= 5; ++d) {
        const double f = d / 5.0;
        if (logX) {
            const double x = p.x + f * p.w;
            svg << "<line x1='" << x << "' y1='" << p.y << "' x2='" << x << "' y2='" << p.y + p.h
                << "' stroke='#ddd'/>\n<text x='" << x << "' y='" << p.y + p.h + 14
                << "' text-anchor='middle' font-size='10'>" << kDecades[d] << "</text>\n";
        } else {
            // SVG y grows downwards, so heights are subtracted from the bottom edge: with y = 90
            // and h = 270, "1 us" lands at 360 and "100 ms" at 90.
            const double y = p.y + p.h - f * p.h;
            svg << "<line x1='" << p.x << "' y1='" << y << "' x2='" << p.x + p.w << "' y2='" << y
                << "' stroke='#ddd'/>\n<text x='" << p.x - 4 << "' y='" << y + 3
                << "' text-anchor='end' font-size='10'>" << kDecades[d] << "</text>\n";
        }
    }
}

void histogram(std::ostream &svg, const Panel &p, const std::vector<TickSample> &samples, bool loaded) {
    axisFrame(svg, p, std::string("lateness histogram, ") + (loaded ? "every core loaded" : "unloaded"), true);
    constexpr int kBins = 50; // 10 per decade
    std::array<std::array<double, kBins>, 3> share{};
    double highest = 0;
    for (std::size_t s = 0; s < kSources.size(); ++s) {
        int n = 0;
        for (const TickSample &t : samples) {
            if (t.source != kSources[s] || t.loaded != loaded) continue;
            // 300 us has logarithm 2.48, which gives 24.8 and so bin 24. The top of the scale
            // would give 50, one past the end, and is put in bin 49.
            const int bin = std::min(kBins - 1, static_cast<int>(logLateness(t.latenessUs) / kLogHigh * kBins));
            share[s][static_cast<std::size_t>(bin)] += 1;
            ++n;
        }
        for (double &v : share[s]) {
            // Each source is divided by its own tick count, so runs of different length compare:
            // 20 ticks of 200 give 0.1. The highest share over all three sources then scales every
            // curve in the panel.
            v = n > 0 ? v / n : 0;
            highest = std::max(highest, v);
        }
    }
    // Without a matching sample only the frame is drawn, and the division by highest below is
    // never reached.
    if (highest <= 0) return;
    for (std::size_t s = 0; s < kSources.size(); ++s) {
        svg << "<polyline fill='none' stroke-width='1.5' stroke='" << colourOf(kSources[s]) << "' points='";
        for (int b = 0; b < kBins; ++b) {
            const double y = p.y + p.h - share[s][static_cast<std::size_t>(b)] / highest * p.h;
            // Two points per bin, at its left and right edge, make the line a staircase with flat
            // tops.
            svg << p.x + b * p.w / kBins << ',' << y << ' ' << p.x + (b + 1) * p.w / kBins << ',' << y << ' ';
        }
        svg << "'/>\n";
    }
    // The rounding leaves one decimal of a percentage: a share of 0.1234 becomes 123 and prints as
    // 12.3 %.
    svg << "<text x='" << p.x + 4 << "' y='" << p.y + 12
        << "' font-size='10'>share of ticks (top = " << std::round(highest * 1000) / 10
        << " %); at most 1 us late: the left edge</text>\n";
}

void overTime(std::ostream &svg, const Panel &p, const std::vector<TickSample> &samples, bool loaded) {
    axisFrame(svg, p, std::string("lateness, tick by tick, ") + (loaded ? "every core loaded" : "unloaded"), false);
    for (Source source : kSources) {
        std::vector<double> values;
        for (const TickSample &t : samples)
            if (t.source == source && t.loaded == loaded) values.push_back(t.latenessUs);
        if (values.empty()) continue;
        // Sources are drawn in the order of kSources, so later ones lie on top; the partial
        // opacity keeps the dots beneath visible.
        svg << "<g fill='" << colourOf(source) << "' fill-opacity='0.45'>";
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The position comes from the sample's rank, not its time, so each source fills the
            // whole width however many ticks it has. With 4 values in a panel at x = 60, w = 480,
            // the first dot is at 120.
            const double x = p.x + (static_cast<double>(i) + 0.5) / static_cast<double>(values.size()) * p.w;
            const double y = p.y + p.h - logLateness(values[i]) / kLogHigh * p.h;
            svg << "<rect x='" << std::round(x * 10) / 10 << "' y='" << std::round(y * 10) / 10
                << "' width='1.6' height='1.6'/>";
        }
        svg << "</g>\n";
    }
    svg << "<text x='" << p.x + p.w << "' y='" << p.y + p.h + 14
        << "' text-anchor='end' font-size='10'>ticks in the order run (repeats, moves, axes) &#8594;</text>\n";
}

bool save(const std::string &path, const std::string &text, std::string &error) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Closing before the test flushes the buffer, so a write that fails only then, on a full disk
    // for example, is still reported. A failed open leaves the stream in a failed state too, so
    // this one test covers both.
    file.close();
    if (!file) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool writeSamplesCsv(const std::string &path, const std::vector<TickSample> &samples, std::string &error) {
    std::ostringstream csv;
    csv << "source,condition,repeat,move,axis,tick,start_ns,lateness_us,wake_lateness_us,handoff_us,spin_us,gap_"
           "ratio\n";
    for (const TickSample &t : samples) {
        // The move indexes kBenchMoves unchecked, so it must be a valid index. The quotes keep a
        // comma in a move's name from splitting the column.
        csv << sourceName(t.source) << ',' << (t.loaded ? "loaded" : "unloaded") << ',' << t.repeat << ",\""
            << kBenchMoves[static_cast<std::size_t>(t.move)].name << "\"," << (t.axis == 0 ? 'X' : 'Y') << ',' << t.tick
            << ',' << t.startNs << ',' << t.latenessUs << ',';
        // NaN becomes an empty cell while its comma is still written, so the columns stay aligned:
        // a tick without a hand-off ends like "3.5,,,,1.00035".
        if (!std::isnan(t.wakeLatenessUs)) csv << t.wakeLatenessUs;
        csv << ',';
        if (!std::isnan(t.handoffUs)) csv << t.handoffUs;
        csv << ',';
        if (!std::isnan(t.spinUs)) csv << t.spinUs;
        csv << ',' << t.gapRatio << '\n';
    }
    return save(path, csv.str(), error);
}

bool writeLatenessSvg(const std::string &path, const std::vector<TickSample> &samples, std::string &error) {
    std::ostringstream svg;
    constexpr double kWidth = 1100, kHeight = 760;
    svg << "<svg xmlns='http://www.w3.org/2000/svg' width='" << kWidth << "' height='" << kHeight
        << "' font-family='sans-serif'>\n<rect width='100%' height='100%' fill='white'/>\n";
    svg << "<text x='20' y='24' font-size='15'>Step tick lateness = handler start - (previous handler return + "
           "interval)</text>\n";
    for (std::size_t s = 0; s < kSources.size(); ++s) {
        const double x = 20 + static_cast<double>(s) * 340;
        svg << "<rect x='" << x << "' y='36' width='12' height='12' fill='" << colourOf(kSources[s]) << "'/><text x='"
            << x + 18 << "' y='46' font-size='12'>" << legendOf(kSources[s]) << "</text>\n";
    }
    // Each panel is x, y, width, height. The 80 units between the rows hold the upper panels'
    // scale labels and the lower panels' titles, which are drawn outside the frames.
    const Panel panels[] = {{60, 90, 480, 270}, {600, 90, 480, 270}, {60, 440, 480, 270}, {600, 440, 480, 270}};
    histogram(svg, panels[0], samples, false);
    histogram(svg, panels[1], samples, true);
    overTime(svg, panels[2], samples, false);
    overTime(svg, panels[3], samples, true);
    svg << "</svg>\n";
    return save(path, svg.str(), error);
}
