// Metrics in the Prometheus text exposition format (version 0.0.4): counters, gauges and
// histograms with labels, kept in process-wide families that any thread updates without waiting
// on the scrape, and a writer that lays a page out from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvane::util {

// The text of a sample value: integers without a fraction, other numbers in their shortest
// round-trip form, "+Inf", "-Inf" and "NaN".
std::string metric_value_text(double value);

// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);

// Lays out one page: each family's HELP and TYPE lines, then its samples.
class MetricsWriter {
  public:
    using Labels = std::vector<std::pair<std::string, std::string>>;

    // `type` is counter, gauge or histogram.
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, const Labels& labels, double value);

    const std::string& text() const { return _text; }

  private:
    std::string _text;
};

// One family of series that share a name, a help text and label names; a series per distinct
// tuple of label values, made on first use and never removed, so a caller may keep the reference
// it is given. Label values must come from a bounded set (route templates, not paths).
class MetricFamily {
  public:
    MetricFamily(std::string name, std::string help, std::vector<std::string> label_names)
        : _name(std::move(name)), _help(std::move(help)), _label_names(std::move(label_names)) {}
    virtual ~MetricFamily() = default;
    MetricFamily(const MetricFamily&) = delete;
    MetricFamily& operator=(const MetricFamily&) = delete;

    const std::string& name() const { return _name; }
    virtual void write(MetricsWriter& out) const = 0;

  protected:
    MetricsWriter::Labels _labels_of(const std::vector<std::string>& values) const;

    const std::string _name;
    const std::string _help;
    const std::vector<std::string> _label_names;
};

class Counter : public MetricFamily {
  public:
    using MetricFamily::MetricFamily;
    // The series of these label values (as many as there are label names).
    std::atomic<std::uint64_t>& with(const std::vector<std::string>& values = {});
    void add(const std::vector<std::string>& values, std::uint64_t amount = 1) { with(values) += amount; }
    std::uint64_t value(const std::vector<std::string>& values = {}) { return with(values).load(); }
    void write(MetricsWriter& out) const override;

  private:
    mutable std::mutex _lock;
    std::map<std::vector<std::string>, std::unique_ptr<std::atomic<std::uint64_t>>> _series;  // guarded
};

class Gauge : public MetricFamily {
  public:
    using MetricFamily::MetricFamily;
    std::atomic<double>& with(const std::vector<std::string>& values = {});
    void set(const std::vector<std::string>& values, double value) { with(values).store(value); }
    void write(MetricsWriter& out) const override;

  private:
    mutable std::mutex _lock;
    std::map<std::vector<std::string>, std::unique_ptr<std::atomic<double>>> _series;  // guarded
};

class Histogram : public MetricFamily {
  public:
    // Upper bounds in seconds (or the family's unit), ascending; +Inf is added.
    Histogram(std::string name, std::string help, std::vector<std::string> label_names,
              std::vector<double> bounds);

    struct Series {
        explicit Series(std::size_t buckets) : counts(buckets) {}
        std::vector<std::atomic<std::uint64_t>> counts;  // per bound, not cumulative; last is +Inf
        std::atomic<std::uint64_t> count{0};
        std::atomic<double> sum{0};
    };
    Series& with(const std::vector<std::string>& values = {});
    void observe(const std::vector<std::string>& values, double value) { observe(with(values), value); }
    void observe(Series& series, double value) const;
    void write(MetricsWriter& out) const override;

    // Bounds for durations from 1 ms to 10 s.
    static std::vector<double> latency_bounds();

  private:
    const std::vector<double> _bounds;
    mutable std::mutex _lock;
    std::map<std::vector<std::string>, std::unique_ptr<Series>> _series;  // guarded by _lock
};

// The process-wide families and the figures computed at each scrape (collectors).
class MetricsRegistry {
  public:
    static MetricsRegistry& instance();

    // The family of that name, made on the first call; later calls answer the same one.
    Counter& counter(const std::string& name, const std::string& help, std::vector<std::string> labels = {});
    Gauge& gauge(const std::string& name, const std::string& help, std::vector<std::string> labels = {});
    Histogram& histogram(const std::string& name, const std::string& help, std::vector<std::string> labels,
                         std::vector<double> bounds = Histogram::latency_bounds());

    // Called at every scrape to write families whose values are read then (counts of live
    // things). Must not block for long; runs on the scraping thread.
    void add_collector(std::function<void(MetricsWriter&)> collector);

    // The whole page: the families in name order, then the collectors' output.
    std::string expose() const;

    MetricsRegistry() = default;
    MetricsRegistry(const MetricsRegistry&) = delete;
    MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  private:
    template <typename Family, typename... Args>
    Family& _family(const std::string& name, Args&&... args);

    mutable std::mutex _lock;
    std::map<std::string, std::unique_ptr<MetricFamily>> _families;  // guarded by _lock
    std::vector<std::function<void(MetricsWriter&)>> _collectors;    // guarded by _lock
};

// The usual process_* figures of this process, read from /proc: resident and virtual memory,
// open descriptors and their limit, CPU seconds, start time.
void write_process_metrics(MetricsWriter& out);

}  // namespace telvane::util
