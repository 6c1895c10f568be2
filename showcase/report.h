// One section of the report page out/index.html. Each showcase program writes its section as an
// HTML fragment into OUT\report\NN-name.html; tools/make_report.py puts the fragments together,
// in file-name order, into out/index.html. A person reads the page, so a section shows pictures
// and figures with a line of explanation each, not logs. Each section also says which shipped
// files ran and how (files(), with the run's note), and gives the page's summary table its row
// (summary(): what was checked, passed or not, the key figure), carried as attributes of the
// section element.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace showcase {

inline std::string htmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Which build's files the showcase loads and how they ran (set once by runMain from --dist and
// --ran): "dist/win32" and "i686, ... under Wine 10 in its WoW64 mode ...".
struct RunNote {
  std::string dist;
  std::string how;
};
inline RunNote& runNote() {
  static RunNote note;
  return note;
}

class ReportSection {
 public:
  // order: two digits that place the section on the page (10 host, 20 video, 30 util, 40 midi,
  // 50 setup); name: a file-name word; title: the section's heading.
  ReportSection(std::string order, std::string name, const std::string& title)
      : file_(order + "-" + name + ".html"), name_(name), title_(title) {}

  // A paragraph of plain text.
  void text(const std::string& line) { html_ += "<p>" + htmlEscape(line) + "</p>\n"; }

  // printf-style paragraph.
  void textf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    text(buffer);
  }

  // Preformatted output (console lines, tables), escaped.
  void pre(const std::string& block) { html_ += "<pre>" + htmlEscape(block) + "</pre>\n"; }

  // A picture in out/ (file name relative to out/) with its caption.
  void image(const std::string& file, const std::string& caption) {
    html_ += "<figure><img src=\"" + htmlEscape(file) + "\" alt=\"" + htmlEscape(caption) +
             "\"><figcaption>" + htmlEscape(caption) + "</figcaption></figure>\n";
  }

  // A two-column table of figures: add rows, then they are written with the section.
  void figure(const std::string& what, const std::string& value) {
    figures_ += "<tr><th>" + htmlEscape(what) + "</th><td>" + htmlEscape(value) + "</td></tr>\n";
  }

  // Raw HTML the caller built (already escaped).
  void raw(const std::string& html) { html_ += html; }

  // A table with a header row; cells are plain text (escaped here).
  void table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
             const std::string& caption = "") {
    std::string t = "<table class=\"data\">\n";
    if (!caption.empty()) t += "<caption>" + htmlEscape(caption) + "</caption>\n";
    t += "<tr>";
    for (const auto& h : header) t += "<th>" + htmlEscape(h) + "</th>";
    t += "</tr>\n";
    for (const auto& row : rows) {
      t += "<tr>";
      for (const auto& cell : row) t += "<td>" + htmlEscape(cell) + "</td>";
      t += "</tr>\n";
    }
    html_ += t + "</table>\n";
  }

  // The shipped files this section put to work (names in the dist folder, e.g. "orvane.exe").
  void files(const std::string& names) { files_ = names; }

  // The summary table's row: what was checked, whether it passed, the key figure.
  void summary(const std::string& checked, bool passed, const std::string& key) {
    checked_ = checked;
    passed_ = passed ? "yes" : "no";
    key_ = key;
  }

  // Writes the fragment to OUT\report\; returns false when the file cannot be written.
  bool write(const std::string& outDir) const {
    const std::string dir = outDir + "\\report";
#ifdef _WIN32
    CreateDirectoryA(dir.c_str(), nullptr);
#endif
    FILE* f = std::fopen((dir + "\\" + file_).c_str(), "wb");
    if (f == nullptr) return false;
    std::string all = "<section id=\"" + name_ + "\" data-deliverable=\"" + htmlEscape(files_) +
                      "\" data-checked=\"" + htmlEscape(checked_) + "\" data-passed=\"" + passed_ +
                      "\" data-key=\"" + htmlEscape(key_) + "\">\n<h2>" + htmlEscape(title_) + "</h2>\n";
    const RunNote& note = runNote();
    if (!files_.empty())
      all += "<p class=\"ran\"><b>Files at work:</b> " + htmlEscape(files_) + " from " +
             htmlEscape(note.dist.empty() ? "the given folder" : note.dist) +
             (note.how.empty() ? "" : ", " + htmlEscape(note.how)) + ".</p>\n";
    all += html_;
    if (!figures_.empty()) all += "<table class=\"figures\">\n" + figures_ + "</table>\n";
    all += "</section>\n";
    const bool ok = std::fwrite(all.data(), 1, all.size(), f) == all.size();
    return std::fclose(f) == 0 && ok;
  }

 private:
  std::string file_;
  std::string name_;
  std::string title_;
  std::string html_;
  std::string figures_;
  std::string files_;
  std::string checked_;
  std::string passed_ = "no";
  std::string key_;
};

}  // namespace showcase
