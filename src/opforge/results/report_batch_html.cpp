/*
 * Renders the report-batch state JSON as a single self-contained HTML page: a header with the
 * generation time and batch root, a hardware list, a sortable table with one row per workspace,
 * and an SVG line chart of each workspace's geomean speedup by round. Every piece of text taken
 * from the state passes through escaped before it enters markup or an attribute. Table cells carry
 * a separate sort value in data-value, which the embedded script uses when a header is clicked.
 * The file form reads the state from disk and writes the page atomically, by default beside the
 * state file.
 */
#include "opforge/results/report_batch_html.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "opforge/core/paths.hpp"
#include "opforge/results/json_value_text.hpp"
#include "opforge/results/report_batch_render.hpp"

namespace opforge {
namespace {

// Chart size in SVG units; the margin leaves room on the left for the baseline label and at the
// bottom for the best-round caption.
constexpr double kChartWidth = 360;
constexpr double kChartHeight = 140;
constexpr double kMargin = 28;

constexpr const char* kStyle = R"(body{font-family:system-ui,sans-serif;margin:24px;color:#222}
table{border-collapse:collapse;margin:12px 0}th,td{border:1px solid #ccc;padding:4px 8px;text-align:left}
th{background:#f0f0f0;cursor:pointer;user-select:none}th[aria-sort=ascending]::after{content:" \25B2"}
th[aria-sort=descending]::after{content:" \25BC"}.charts{display:flex;flex-wrap:wrap;gap:16px}
figure{margin:0;border:1px solid #ddd;padding:8px}figcaption{font-weight:600;margin-bottom:4px}
.empty{fill:#888;font-size:12px}.line{fill:none;stroke:#1f6feb;stroke-width:2}.point{fill:#1f6feb}
.best{fill:#d1242f}.axis{stroke:#999;stroke-width:1}.baseline{stroke:#999;stroke-dasharray:4 3}.label{font-size:10px;fill:#555})";

// Sorts the table by the clicked column: numbers by value (cells carry
// data-value), everything else as text; a second click reverses.
constexpr const char* kScript = R"(document.querySelectorAll("table.sortable").forEach(function(table){
  var headers=table.tHead.rows[0].cells;
  Array.prototype.forEach.call(headers,function(header,column){
    header.addEventListener("click",function(){
      var ascending=header.getAttribute("aria-sort")!=="ascending";
      Array.prototype.forEach.call(headers,function(other){other.removeAttribute("aria-sort");});
      header.setAttribute("aria-sort",ascending?"ascending":"descending");
      var numeric=header.dataset.type==="number";
      var body=table.tBodies[0];
      var rows=Array.prototype.slice.call(body.rows);
      rows.sort(function(a,b){
        var x=a.cells[column].dataset.value,y=b.cells[column].dataset.value;
        var order=numeric?(parseFloat(x)-parseFloat(y)):x.localeCompare(y);
        return ascending?order:-order;
      });
      rows.forEach(function(row){body.appendChild(row);});
    });
  });
});)";

// Escaping both quote characters makes the result usable inside quoted attribute values as well as
// element text.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Looks up value[first][second] through json_member, so a missing member on the way is handled
// wherever json_member handles it.
const Json& nested(const Json& value, std::string_view first, std::string_view second) {
  return json_member(json_member(value, first), second);
}

struct RoundPoint {
  std::string round;
  double speedup;
};

// Rounds whose geomean_speedup is not a finite number are dropped, and the rest keep their order;
// a non-array round_speedups gives no points.
std::vector<RoundPoint> round_points(const Json& entry) {
  std::vector<RoundPoint> points;
  const Json& rounds = json_member(entry, "round_speedups");
  if (!rounds.is_array()) return points;
  for (const Json& round : rounds) {
    const Json& speedup = json_member(round, "geomean_speedup");
    if (speedup.is_number() && std::isfinite(speedup.get<double>())) {
      points.push_back({json_value_text(json_member(round, "round")), speedup.get<double>()});
    }
  }
  return points;
}

// An SVG line chart of the speedups; the best round is a red point. A
// workspace without comparable rounds still gets its (empty) chart.
std::string speedup_chart(const std::string& workspace, const std::vector<RoundPoint>& points) {
  // The workspace name is escaped because it lands inside the aria-label attribute.
  std::string svg = fmt::format(
      R"(<svg class="chart" role="img" aria-label="geomean speedup by round: {0}" width="{1}" height="{2}" viewBox="0 0 {1} {2}" xmlns="http://www.w3.org/2000/svg">)",
      escaped(workspace), kChartWidth, kChartHeight);
  // X axis along y = 112 from x = 28 to 352, and y axis at x = 28 from y = 8 down to 112.
  svg += fmt::format(R"(<line class="axis" x1="{0}" y1="{1}" x2="{2}" y2="{1}"/><line class="axis" x1="{0}" y1="{3}" x2="{0}" y2="{1}"/>)",
                     kMargin, kChartHeight - kMargin, kChartWidth - 8, 8);
  if (points.empty()) {
    // The placeholder sits at x = 36, halfway down the chart at y = 70.
    return svg + fmt::format(R"(<text class="empty" x="{}" y="{}">no comparable rounds</text></svg>)", kMargin + 8,
                             kChartHeight / 2);
  }
  double low = points.front().speedup;
  double high = low;
  std::size_t best = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    low = std::min(low, points[i].speedup);
    // A strict comparison keeps the earliest round among equal maxima as the best.
    if (points[i].speedup > high) {
      high = points[i].speedup;
      best = i;
    }
  }
  // 1.0x is always on the scale: whether a round beat the baseline is the point.
  low = std::min(low, 1.0);
  high = std::max(high, 1.0);
  // After 1.0 is pulled into the range, high equals low only when every point is exactly 1.0; the
  // span of 1 then avoids dividing by zero.
  const double span = high > low ? high - low : 1.0;
  // Plot area of 316 by 96 units once the margin and 16 units of padding are taken off.
  const double plot_width = kChartWidth - kMargin - 16;
  const double plot_height = kChartHeight - kMargin - 16;
  // A single point is centred at x = 190; otherwise points are spaced evenly from 32 to 348, e.g.
  // three points at 32, 190 and 348.
  const auto x_of = [&](std::size_t i) {
    return kMargin + 4 + (points.size() == 1 ? plot_width / 2 : plot_width * static_cast<double>(i) / static_cast<double>(points.size() - 1));
  };
  // The highest value maps to y = 8 and the lowest to 104; with high 2.0 and low 1.0, a speedup of
  // 1.5 lands at y = 56.
  const auto y_of = [&](double value) { return 8 + plot_height * (high - value) / span; };
  // The label is drawn 3 units below the baseline's y to sit roughly centred on the dashed line.
  svg += fmt::format(R"(<text class="label" x="2" y="{0:.1f}">1.00x</text><line class="baseline" x1="{1}" y1="{2:.1f}" x2="{3}" y2="{2:.1f}"/>)",
                     y_of(1.0) + 3, kMargin, y_of(1.0), kChartWidth - 8);
  std::string polyline;
  // Points are joined with spaces, one decimal each, in round order; the trailing space is
  // harmless in the points attribute.
  for (std::size_t i = 0; i < points.size(); ++i) polyline += fmt::format("{:.1f},{:.1f} ", x_of(i), y_of(points[i].speedup));
  svg += fmt::format(R"(<polyline class="line" points="{}"/>)", polyline);
  for (std::size_t i = 0; i < points.size(); ++i) {
    // The best round gets the red "best" class and radius 5, the others radius 3; the title gives
    // a hover tooltip with round and speedup.
    svg += fmt::format(R"(<circle class="{}" cx="{:.1f}" cy="{:.1f}" r="{}"><title>{}: {:.2f}x</title></circle>)",
                       i == best ? "best" : "point", x_of(i), y_of(points[i].speedup), i == best ? 5 : 3,
                       escaped(points[i].round), points[i].speedup);
  }
  // Caption along the bottom edge at y = 132, below the x axis.
  svg += fmt::format(R"(<text class="label" x="{:.1f}" y="{}">best {} {:.2f}x</text>)", kMargin + 4, kChartHeight - 8,
                     escaped(points[best].round), points[best].speedup);
  return svg + "</svg>";
}

// The shown text and the sort value are escaped separately; the script sorts on data-value, not on
// the text.
std::string table_cell(const std::string& text, const std::string& sort_value) {
  return fmt::format(R"(<td data-value="{}">{}</td>)", escaped(sort_value), escaped(text));
}

}  // namespace

std::string render_report_batch_html(const Json& state, const HardwareInfo& hardware) {
  std::string page = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Batch Report</title>\n"
      "<style>{}</style>\n</head>\n<body>\n<h1>Batch Report</h1>\n"
      "<p><strong>Generated</strong>: {}<br><strong>Batch root</strong>: {}</p>\n",
      kStyle, escaped(json_value_text(json_member(state, "generated_at"))),
      escaped(json_value_text(json_member(state, "batch_root"))));
  // Unlike the prompt's hardware text, all three facts are listed even when empty.
  page += fmt::format(
      "<h2>Hardware</h2>\n<ul id=\"hardware\"><li>chip_name: {}</li><li>cann_version: {}</li>"
      "<li>driver_version: {}</li></ul>\n",
      escaped(hardware.chip_name), escaped(hardware.cann_version), escaped(hardware.driver_version));
  // data-type="number" marks the Rounds and Best Speedup columns the script compares numerically;
  // the others compare as text.
  page +=
      "<h2>Workspaces</h2>\n<table id=\"workspaces\" class=\"sortable\"><thead><tr>"
      "<th data-type=\"text\">Workspace</th><th data-type=\"text\">Status</th><th data-type=\"text\">Optimize</th>"
      "<th data-type=\"number\">Rounds</th><th data-type=\"text\">Best Round</th>"
      "<th data-type=\"number\">Best Speedup</th><th data-type=\"text\">Verify</th><th data-type=\"text\">Check</th>"
      "</tr></thead>\n<tbody>\n";
  const Json& workspaces = json_member(state, "workspaces");
  std::string charts;
  // A non-array workspaces member renders an empty table, and non-object entries get neither a row
  // nor a chart.
  for (const Json& entry : workspaces.is_array() ? workspaces : Json::array()) {
    if (!entry.is_object()) continue;
    const std::string name = json_value_text(json_member(entry, "workspace"));
    const Json& speedup = nested(entry, "optimize", "best_geomean_speedup");
    const bool has_speedup = speedup.is_number() && std::isfinite(speedup.get<double>());
    const long long rounds = counter_value(nested(entry, "optimize", "round_count"));
    // For plain text columns the shown text doubles as the sort value.
    const auto text_cell = [](const Json& value) { return table_cell(json_value_text(value), json_value_text(value)); };
    page += "<tr>" + table_cell(name, name) + text_cell(json_member(entry, "status")) +
            text_cell(nested(entry, "optimize", "status")) + table_cell(std::to_string(rounds), std::to_string(rounds)) +
            text_cell(nested(entry, "optimize", "best_round")) +
            table_cell(has_speedup ? fmt::format("{:.2f}x", speedup.get<double>()) : "-",
                       has_speedup ? fmt::format("{}", speedup.get<double>()) : "-1") +
            text_cell(nested(entry, "verify", "status")) + text_cell(nested(entry, "check", "status")) + "</tr>\n";
    // Charts are gathered apart from the rows and placed after the table, one figure per rendered
    // row.
    charts += fmt::format("<figure data-workspace=\"{}\"><figcaption>{}</figcaption>{}</figure>\n", escaped(name),
                          escaped(name), speedup_chart(name, round_points(entry)));
  }
  page += "</tbody></table>\n<h2>Geomean speedup by round</h2>\n<div class=\"charts\">\n" + charts + "</div>\n";
  // The script comes last in the body so the tables exist when it runs.
  page += fmt::format("<script>\n{}\n</script>\n</body>\n</html>\n", kScript);
  return page;
}

fs::path render_report_batch_html_file(const fs::path& state_path, const HardwareInfo& hardware,
                                       const std::optional<fs::path>& output) {
  // Without an explicit output the page is report-batch.html in the state file's directory.
  const fs::path path = output.value_or(state_path.parent_path() / "report-batch.html");
  // The state is read back from the file rather than passed in, so the page reflects what was
  // written to disk.
  write_file_atomically(path, render_report_batch_html(read_report_batch_state(state_path), hardware));
  return path;
}

}  // namespace opforge
