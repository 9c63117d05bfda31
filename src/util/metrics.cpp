/*
 * Keeps counters, gauges and histograms in one registry and renders them as a text page on
 * request. Callers get a family by name from MetricsRegistry, then a series by its label values
 * through with(), and update the atomics of that series without holding a lock. expose() goes from
 * registry to family to series: each family writes its header and samples into one MetricsWriter,
 * and the collectors add theirs last. Locks nest in that same order, registry before family, and a
 * family's mutex guards the shape of its map, not the numbers in it.
 */
#include "util/metrics.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace telvane::util {

// Without the first two tests fmt would spell these values "nan" and "inf". The limit of 2^53
// keeps the cast well inside the range of long long; whole numbers at or beyond it take the last
// line. So 3.0 gives "3" and 0.25 gives "0.25".
std::string metric_value_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0)
        return fmt::format("{}", static_cast<long long>(value));
    return fmt::format("{}", value);
}

std::string escape_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// Help text is not written between quotes, so unlike in a label value a double quote stays as it
// is. A raw line feed would end the HELP line early.
std::string escape_help(std::string_view help) {
    std::string out;
    for (const char c : help) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Finds or makes the series for one tuple of label values, for all three kinds of family. The map
// owns each series through a unique_ptr, so the returned reference stays valid after the lock is
// released and while other series are added. A wrong number of values throws before the map is
// touched.
template <typename Series>
Series& series_of(std::mutex& lock, std::map<std::vector<std::string>, std::unique_ptr<Series>>& all,
                  const std::vector<std::string>& values, std::size_t label_count,
                  const std::function<std::unique_ptr<Series>()>& make) {
    if (values.size() != label_count)
        throw std::invalid_argument("metric label values do not match the names");
    std::lock_guard hold(lock);
    auto found = all.find(values);
    // make() runs only on a miss and under the lock, so two threads that ask for the same new
    // tuple get one series.
    if (found == all.end()) found = all.emplace(values, make()).first;
    return *found->second;
}

}  // namespace

// Must come before the samples of the family, as the page is built purely by appending. Only the
// help text is escaped; name and type go in as given.
void MetricsWriter::family(std::string_view name, std::string_view type, std::string_view help) {
    _text += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escape_help(help), name, type);
}

// With labels a="x" and b="y" and the value 3 the line is name{a="x",b="y"} 3; without labels the
// braces are left out. Label names are written unescaped.
void MetricsWriter::sample(std::string_view name, const Labels& labels, double value) {
    _text += name;
    if (!labels.empty()) {
        _text += '{';
        bool first = true;
        for (const auto& [label, text] : labels) {
            if (!first) _text += ',';
            first = false;
            _text += label;
            _text += "=\"";
            _text += escape_label_value(text);
            _text += '"';
        }
        _text += '}';
    }
    _text += ' ';
    _text += metric_value_text(value);
    _text += '\n';
}

// Pairs names and values by position, so callers must give the values in the order in which the
// label names were declared.
MetricsWriter::Labels MetricFamily::_labels_of(const std::vector<std::string>& values) const {
    MetricsWriter::Labels labels;
    for (std::size_t i = 0; i < _label_names.size() && i < values.size(); ++i)
        labels.emplace_back(_label_names[i], values[i]);
    return labels;
}

// A new series starts at 0 and is on the page from then on, so calling this without adding
// anything is enough to make it visible.
std::atomic<std::uint64_t>& Counter::with(const std::vector<std::string>& values) {
    return series_of<std::atomic<std::uint64_t>>(_lock, _series, values, _label_names.size(), [] {
        return std::make_unique<std::atomic<std::uint64_t>>(0);
    });
}

// The lock keeps with() from inserting while the map is walked. Threads that already hold a series
// go on counting meanwhile, so the samples are not one common snapshot.
void Counter::write(MetricsWriter& out) const {
    out.family(_name, "counter", _help);
    std::lock_guard hold(_lock);
    for (const auto& [values, series] : _series)
        out.sample(_name, _labels_of(values), static_cast<double>(series->load()));
}

std::atomic<double>& Gauge::with(const std::vector<std::string>& values) {
    return series_of<std::atomic<double>>(_lock, _series, values, _label_names.size(),
                                          [] { return std::make_unique<std::atomic<double>>(0); });
}

void Gauge::write(MetricsWriter& out) const {
    out.family(_name, "gauge", _help);
    std::lock_guard hold(_lock);
    for (const auto& [values, series] : _series)
        out.sample(_name, _labels_of(values), series->load());
}

Histogram::Histogram(std::string name, std::string help, std::vector<std::string> label_names,
                     std::vector<double> bounds)
    : MetricFamily(std::move(name), std::move(help), std::move(label_names)), _bounds(std::move(bounds)) {}

Histogram::Series& Histogram::with(const std::vector<std::string>& values) {
    // One more than the bounds, for values above the last one: the 13 latency bounds give 14
    // counts.
    const std::size_t buckets = _bounds.size() + 1;
    return series_of<Series>(_lock, _series, values, _label_names.size(),
                             [buckets] { return std::make_unique<Series>(buckets); });
}

// Bounds are inclusive and must ascend, since the search stops at the first one that is not below
// the value. With the latency bounds 0.003 passes 0.001 and 0.0025 and lands in bucket 2 (up to
// 0.005), as does 0.005 itself; 12 passes all of them and lands in the last.
void Histogram::observe(Series& series, double value) const {
    std::size_t bucket = 0;
    while (bucket < _bounds.size() && value > _bounds[bucket])
        ++bucket;
    series.counts[bucket].fetch_add(1, std::memory_order_relaxed);
    series.sum.fetch_add(value, std::memory_order_relaxed);
    // Raised last and with release order: a scrape that reads this count with acquire also sees
    // the bucket increments that belong to it.
    series.count.fetch_add(1, std::memory_order_release);
}

void Histogram::write(MetricsWriter& out) const {
    out.family(_name, "histogram", _help);
    std::lock_guard hold(_lock);
    for (const auto& [values, series] : _series) {
        // The count is read first and the buckets after: a bucket may hold an observation the
        // count does not, so +Inf is written as the count, never below a finite bucket.
        const std::uint64_t count = series->count.load(std::memory_order_acquire);
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < _bounds.size(); ++i) {
            cumulative += series->counts[i].load(std::memory_order_relaxed);
            auto labels = _labels_of(values);
            labels.emplace_back("le", metric_value_text(_bounds[i]));
            // If the count was read as 5 and another observation then reaches the first bucket,
            // the running total may be 6; it is written as 5, so no finite bucket exceeds +Inf.
            out.sample(_name + "_bucket", labels, static_cast<double>(std::min(cumulative, count)));
        }
        auto labels = _labels_of(values);
        labels.emplace_back("le", "+Inf");
        out.sample(_name + "_bucket", labels, static_cast<double>(count));
        out.sample(_name + "_sum", _labels_of(values), series->sum.load(std::memory_order_relaxed));
        out.sample(_name + "_count", _labels_of(values), static_cast<double>(count));
    }
}

std::vector<double> Histogram::latency_bounds() {
    return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

MetricsRegistry& MetricsRegistry::instance() {
    // Never destroyed: threads that count (relays, request threads) may still run while the
    // process's statics are destroyed at exit, and must not count into a freed registry.
    static MetricsRegistry* const registry = new MetricsRegistry;
    return *registry;
}

// The arguments are used only when the name is new. A later call with other help, labels or bounds
// gets the existing family unchanged, while a call for another kind of family throws.
template <typename Family, typename... Args>
Family& MetricsRegistry::_family(const std::string& name, Args&&... args) {
    std::lock_guard hold(_lock);
    auto found = _families.find(name);
    if (found == _families.end())
        found = _families.emplace(name, std::make_unique<Family>(name, std::forward<Args>(args)...)).first;
    auto* typed = dynamic_cast<Family*>(found->second.get());
    if (!typed) throw std::logic_error("metric " + name + " is registered with another type");
    return *typed;
}

Counter& MetricsRegistry::counter(const std::string& name, const std::string& help,
                                  std::vector<std::string> labels) {
    return _family<Counter>(name, help, std::move(labels));
}

Gauge& MetricsRegistry::gauge(const std::string& name, const std::string& help,
                              std::vector<std::string> labels) {
    return _family<Gauge>(name, help, std::move(labels));
}

Histogram& MetricsRegistry::histogram(const std::string& name, const std::string& help,
                                      std::vector<std::string> labels, std::vector<double> bounds) {
    return _family<Histogram>(name, help, std::move(labels), std::move(bounds));
}

void MetricsRegistry::add_collector(std::function<void(MetricsWriter&)> collector) {
    std::lock_guard hold(_lock);
    _collectors.push_back(std::move(collector));
}

std::string MetricsRegistry::expose() const {
    MetricsWriter out;
    std::vector<std::function<void(MetricsWriter&)>> collectors;
    {
        std::lock_guard hold(_lock);
        for (const auto& [name, family] : _families)
            family->write(out);
        // The collectors are copied so that they run without the registry's lock. They may then
        // ask for families themselves, and take locks that other threads hold while they call the
        // registry, as the log file sinks do, without a deadlock.
        collectors = _collectors;
    }
    for (const auto& collect : collectors)
        collect(out);
    return out.text();
}

void write_process_metrics(MetricsWriter& out) {
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::ifstream stat_file("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold spaces.
    const auto close = stat.rfind(')');
    std::vector<std::string> fields;
    if (close != std::string::npos) {
        // Cutting at the last parenthesis copes with a command name that holds one: in "7 (a) b) S
        // 1" the fields start at S.
        std::istringstream rest(stat.substr(close + 1));
        for (std::string field; rest >> field;)
            fields.push_back(field);
    }
    // fields[0] is field 3 of proc(5): utime is 14, stime 15, starttime 22, vsize 23, rss 24.
    auto field = [&](std::size_t number) {
        // Field 14 is at index 11. When the file could not be read there are no fields and each
        // figure is 0; numbers below 3 must not be asked for.
        const std::size_t index = number - 3;
        return index < fields.size() ? std::stod(fields[index]) : 0.0;
    };
    // The kernel gives the start time in ticks since boot, so the boot time is needed to place it
    // on the calendar: btime 1000 and 250 ticks at 100 per second give 1002.5.
    double boot_time = 0;
    std::ifstream proc_stat("/proc/stat");
    for (std::string line; std::getline(proc_stat, line);) {
        if (line.starts_with("btime ")) boot_time = std::stod(line.substr(6));
    }
    // The two streams opened above are still open here and are counted too. An error ends the loop
    // without an exception and keeps the count so far.
    std::size_t open_fds = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        ++open_fds;
    rlimit limit{};
    // The soft limit is the one reported; the zeroed struct makes it 0 if the call fails.
    getrlimit(RLIMIT_NOFILE, &limit);

    out.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    out.sample("process_cpu_seconds_total", {}, (field(14) + field(15)) / ticks);
    out.family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.sample("process_open_fds", {}, static_cast<double>(open_fds));
    out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.sample("process_max_fds", {}, static_cast<double>(limit.rlim_cur));
    out.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out.sample("process_virtual_memory_bytes", {}, field(23));
    out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    // The resident size is in pages, unlike the virtual size, which is already in bytes: 3 pages
    // of 4096 bytes give 12288.
    out.sample("process_resident_memory_bytes", {}, field(24) * page);
    out.family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
    out.sample("process_start_time_seconds", {}, boot_time + field(22) / ticks);
}

}  // namespace telvane::util
