// README and the manual under docs/ as a reader follows them: every link
// leads to a page that exists and to a heading of it; every page is reached
// from another; README stays a front page with its two commands, which CI
// runs; and every installed program has its man page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
// The root is compiled in through a macro. Pages, man pages and the CI script are all looked up
// beneath it, and failure messages give paths relative to it.
const fs::path SOURCE = TARVEX_SOURCE_DIR;

// A file that cannot be opened yields an empty string, not an error, so to the callers a missing
// page looks like one without headings or links.
std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Files directly in docs/man are left out here; the ManPages test matches those against the
// installed programs instead.
std::vector<fs::path> pages() {
  std::vector<fs::path> found{SOURCE / "README.md"};
  for (const auto& entry : fs::recursive_directory_iterator(SOURCE / "docs"))
    if (entry.is_regular_file() && entry.path().extension() == ".md" &&
        entry.path().parent_path() != SOURCE / "docs" / "man")
      found.push_back(entry.path());
  // Directory iteration has no guaranteed order; sorting keeps the failure reports in the same
  // order on each run.
  std::sort(found.begin(), found.end());
  return found;
}

// The page's lines, those of fenced blocks left empty (so that a command
// that looks like a link or a heading is neither), counted from 1 at [0].
std::vector<std::string> prose_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  bool fenced = false;
  while (std::getline(in, line)) {
    // Only backticks at the very start of a line count as a fence, with or without a language name
    // after them.
    const bool fence = line.rfind("```", 0) == 0;
    if (fence) fenced = !fenced;
    // The closing fence has already set fenced back to false, so fence is tested as well. Pushing
    // an empty line instead of skipping it keeps the line numbers that links_of reports equal to
    // those in the file.
    lines.push_back(fence || fenced ? "" : line);
  }
  return lines;
}

std::string without_code(const std::string& line) {
  return std::regex_replace(line, std::regex("`[^`]*`"), "");
}

// GitHub's anchor of a heading: lower case, inline formatting and
// punctuation dropped (but '-' and '_'), spaces turned into '-'.
std::string anchor_of(std::string heading) {
  // Must come before the loop, or the link's target would run into the anchor: "[Setup](setup.md)
  // notes" has to become "setup-notes", not "setupsetupmd-notes".
  heading = std::regex_replace(heading, std::regex(R"(\[([^\]]*)\]\([^)]*\))"), "$1");
  std::string anchor;
  // Unsigned, because std::isalnum and std::tolower are undefined for negative values, and so that
  // the bytes of non-ASCII UTF-8 characters compare as 0x80 or above and are kept.
  for (unsigned char c : heading) {
    if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80)
      anchor += static_cast<char>(std::tolower(c));
    else if (c == ' ')
      anchor += '-';
  }
  return anchor;
}

std::set<std::string> anchors_of(const fs::path& page) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  for (const std::string& line : prose_lines(read_text(page))) {
    const std::size_t hashes = line.find_first_not_of('#');
    // A heading is one to six '#' and then a space. The npos case covers empty lines, fenced ones
    // included, and lines of nothing but '#'.
    if (hashes == 0 || hashes == std::string::npos || hashes > 6 || line[hashes] != ' ') continue;
    std::string anchor = anchor_of(line.substr(hashes + 1));
    // Counted under the plain anchor, before a suffix is added: the first "Twice" stays "twice",
    // the second becomes "twice-1".
    const int n = seen[anchor]++;
    if (n > 0) anchor += "-" + std::to_string(n);
    anchors.insert(anchor);
  }
  return anchors;
}

struct Link {
  fs::path page;
  int line;
  std::string target;
};

std::vector<Link> links_of(const fs::path& page) {
  std::vector<Link> found;
  // Matching starts at the closing bracket, so the targets of images are collected too.
  const std::regex link(R"(\]\(([^)\s]+)\))");
  int number = 0;
  for (const std::string& line : prose_lines(read_text(page))) {
    ++number;
    const std::string text = without_code(line);
    for (auto m = std::sregex_iterator(text.begin(), text.end(), link); m != std::sregex_iterator();
         ++m)
      found.push_back({page, number, (*m)[1]});
  }
  return found;
}

// Such targets are skipped by the tests, which therefore need no network.
bool external(const std::string& target) {
  return target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0 ||
         target.rfind("mailto:", 0) == 0;
}

TEST(Manual, EveryLinkLeadsToAPageAndAHeadingThatExist) {
  int checked = 0;
  std::vector<std::string> broken;
  for (const fs::path& page : pages()) {
    for (const Link& l : links_of(page)) {
      if (external(l.target)) continue;
      ++checked;
      // "page.md#usb" splits into file "page.md" and anchor "usb"; "#usb" leaves the file empty
      // and means the page itself. Without a '#', hash is npos and substr takes the whole target.
      const std::size_t hash = l.target.find('#');
      const std::string file = l.target.substr(0, hash);
      const fs::path target = file.empty() ? page : (page.parent_path() / file).lexically_normal();
      const std::string where =
          fs::relative(page, SOURCE).string() + ":" + std::to_string(l.line) + ": " + l.target;
      // Checked before the anchor: a missing file would read as empty and be reported as lacking
      // the heading.
      if (!fs::exists(target)) {
        broken.push_back(where + " (no such file)");
        continue;
      }
      if (hash == std::string::npos) continue;
      if (target.extension() != ".md") {
        broken.push_back(where + " (an anchor into a file that is no page)");
        continue;
      }
      if (!anchors_of(target).count(l.target.substr(hash + 1)))
        broken.push_back(where + " (no such heading in " + fs::relative(target, SOURCE).string() +
                         ")");
    }
  }
  // Without this floor the test would pass if pages() or the link pattern found nothing.
  EXPECT_GT(checked, 50) << "the manual's links were not found";
  for (const std::string& b : broken) ADD_FAILURE() << b;
}

// The check itself, on pages made for it: a good link passes, each kind of
// bad one is found.
TEST(Manual, AnchorsAreMadeAsGitHubMakesThem) {
  // The space turns into one '-' and the two of "--forward" stay, which makes three.
  EXPECT_EQ(anchor_of("The spool and --forward"), "the-spool-and---forward");
  EXPECT_EQ(anchor_of("A station's service"), "a-stations-service");
  EXPECT_EQ(anchor_of("tarvex-update.exe"), "tarvex-updateexe");
  EXPECT_EQ(anchor_of("For dashboards: the view update_yield"),
            "for-dashboards-the-view-update_yield");
  EXPECT_EQ(anchor_of("What the window refuses, and why"), "what-the-window-refuses-and-why");
  const fs::path dir = fs::temp_directory_path() / "tarvex-docs-anchors";
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, so the page is flushed and
  // closed before anchors_of reads it.
  std::ofstream(dir / "page.md") << "# Title\n\n## Twice\n\n```\n## Not a heading\n```\n\n"
                                    "## Twice\n";
  const auto anchors = anchors_of(dir / "page.md");
  EXPECT_EQ(anchors, (std::set<std::string>{"title", "twice", "twice-1"}));
  // Of the four links, b is inline code and c is fenced, so a and d remain. links_of only
  // collects; that d leads to no heading shows in the anchors.
  std::ofstream(dir / "links.md") << "[a](page.md#twice-1) `[b](missing.md)`\n```\n[c](gone.md)\n"
                                     "```\n[d](page.md#not-a-heading)\n";
  const auto found = links_of(dir / "links.md");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].target, "page.md#twice-1");
  EXPECT_EQ(found[1].target, "page.md#not-a-heading");
  EXPECT_FALSE(anchors.count("not-a-heading"));
  fs::remove_all(dir);
}

TEST(Manual, EveryPageIsReachedFromAnother) {
  std::set<fs::path> linked;
  for (const fs::path& page : pages())
    for (const Link& l : links_of(page)) {
      if (external(l.target)) continue;
      const std::string file = l.target.substr(0, l.target.find('#'));
      // A bare "#heading" link stays within its page and does not count as reaching it.
      // weakly_canonical accepts paths that do not exist, and using it on both sides makes
      // different spellings of one file compare equal.
      if (!file.empty()) linked.insert(fs::weakly_canonical(page.parent_path() / file));
    }
  for (const fs::path& page : pages()) {
    if (page == SOURCE / "README.md") continue;
    EXPECT_TRUE(linked.count(fs::weakly_canonical(page)))
        << fs::relative(page, SOURCE) << " is linked from no page";
  }
}

TEST(Readme, IsAFrontPageWithItsTwoCommandsFirstAndCiRunsItsTestCommand) {
  const std::string readme = read_text(SOURCE / "README.md");
  EXPECT_LE(std::count(readme.begin(), readme.end(), '\n'), 250);
  // The first block after the first paragraph holds the two commands.
  const std::size_t paragraphEnd = readme.find("\n\n", readme.find("\n\n") + 2);
  ASSERT_NE(paragraphEnd, std::string::npos);
  const std::string afterParagraph = readme.substr(paragraphEnd + 2);
  ASSERT_EQ(afterParagraph.rfind("```sh\n", 0), 0u) << "no command block after the first paragraph";
  // 6 is the length of the opening fence line with its newline; the block runs up to the newline
  // before the closing fence.
  const std::string block = afterParagraph.substr(6, afterParagraph.find("\n```", 6) - 6);
  std::vector<std::string> commands;
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);)
    commands.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(commands, (std::vector<std::string>{"scripts/run.sh", "scripts/test.sh"}));
  for (const std::string& c : commands) EXPECT_TRUE(fs::exists(SOURCE / c)) << c;
  // CI runs the test command as README gives it, on a line of its own.
  const std::string ci = read_text(SOURCE / ".ci" / "run");
  // The newlines on both sides rule out a line that is commented out or carries further arguments.
  EXPECT_NE(ci.find("\nscripts/test.sh\n"), std::string::npos) << ci;
  EXPECT_TRUE(fs::exists(SOURCE / "docs" / "images" / "window.png"));
}

TEST(ManPages, EveryInstalledProgramHasOneAndEveryPageAProgram) {
  std::set<std::string> programs;
  std::istringstream list(TARVEX_PROGRAMS);
  for (std::string p; std::getline(list, p, ',');) programs.insert(p);
  // An empty list would otherwise match an empty man directory below.
  ASSERT_FALSE(programs.empty());
  std::set<std::string> written;
  for (const auto& entry : fs::directory_iterator(SOURCE / "docs" / "man")) {
    const std::string name = entry.path().filename().string();
    const std::string suffix = ".1.md";
    // A strictly longer name keeps the size subtraction from wrapping around and leaves a program
    // name that is not empty.
    ASSERT_GT(name.size(), suffix.size()) << name;
    ASSERT_EQ(name.substr(name.size() - suffix.size()), suffix) << name;
    written.insert(name.substr(0, name.size() - suffix.size()));
  }
  // Comparing whole sets catches both a program without a page and a page without a program.
  EXPECT_EQ(written, programs);
}

}  // namespace
