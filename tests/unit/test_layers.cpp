// The include direction of the source tree: a file includes files of its own
// layer and of the layers below it (src/layers.txt), never of a layer above.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The source tree is found from the folder that QV_TEST_SOURCE_DIR names: its parent plus "src".
// Both layers.txt and every scanned file are read relative to this root.
const fs::path kSourceRoot = fs::path(QV_TEST_SOURCE_DIR).parent_path() / "src";

// folder -> layer index, from the text of layers.txt.
std::map<std::string, int> ParseLayers(const std::string& text) {
  // Each line that is neither empty nor starting with '#' is one layer, counted from 0 in file
  // order, and every word on it is a folder of that layer. For example,
  // "store\nautomation\ndirectory messages" gives store 0, automation 1, and directory and
  // messages both 2. A folder listed twice keeps its later index.
  std::map<std::string, int> layers;
  std::istringstream in(text);
  std::string line;
  int index = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string folder;
    while (words >> folder) layers[folder] = index;
    ++index;
  }
  return layers;
}

// One quoted include. The file is relative to src, the line is 1-based, and the target is kept
// exactly as written between the quotes.
struct TInclude {
  std::string file;  // "core/uDelivery.cpp"
  int line;
  std::string target;  // "directory/ucUser.h"
};

std::vector<TInclude> ReadIncludes(const std::string& file, std::istream& in) {
  // Only quoted includes match, with optional spaces before '#' and between '#' and include.
  // Angle-bracket includes of system and library headers are never collected.
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<TInclude> found;
  std::string line;
  // n starts at 1, so a reported line number is the one an editor shows.
  for (int n = 1; std::getline(in, line); ++n) {
    std::smatch m;
    if (std::regex_search(line, m, kInclude)) found.push_back({file, n, m[1]});
  }
  return found;
}

// A path with no slash, such as "uBuildInfo.h", gives an empty folder. Violations treats that as a
// generated header and skips it.
std::string FolderOf(const std::string& path) {
  auto slash = path.find('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Every include that breaks the layering, as "file:line includes target (why)".
std::vector<std::string> Violations(const std::map<std::string, int>& layers, const std::vector<TInclude>& includes) {
  std::vector<std::string> bad;
  for (const TInclude& inc : includes) {
    const std::string from = FolderOf(inc.file);
    const std::string to = FolderOf(inc.target);
    auto f = layers.find(from);
    // This check runs for every include of a file, so a file in an unlisted folder is reported
    // once per quoted include it has.
    if (f == layers.end()) {
      bad.push_back(inc.file + ": folder '" + from + "' is not in layers.txt");
      continue;
    }
    if (to.empty()) continue;  // a generated header of the build ("uBuildInfo.h")
    auto t = layers.find(to);
    const std::string where = inc.file + ":" + std::to_string(inc.line) + " includes " + inc.target;
    // Equal indexes pass, so folders sharing a layer line may include each other. Only a target
    // with a strictly higher index is refused.
    if (t == layers.end())
      bad.push_back(where + " (folder '" + to + "' is not in layers.txt)");
    else if (t->second > f->second)
      bad.push_back(where + " (" + from + " is below " + to + ")");
  }
  return bad;
}

// A missing file reads as an empty string. The layer-count assertion of the real check then stops
// the test instead of reporting every folder as unlisted.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LayersTest, TheCheckSeesAnUpwardInclude) {
  // The comment line does not count, so store is 0, automation 1, directory and messages 2, and
  // core 3.
  const auto layers = ParseLayers("# comment\nstore\nautomation\ndirectory messages\ncore\n");
  std::istringstream src(
      "#include \"store/uStore.h\"\n"
      "#include \"messages/ucMessage.h\"\n"  // same layer: allowed
      "  #  include \"core/ucServer.h\"\n"   // above: refused
      "#include <vector>\n");
  auto bad = Violations(layers, ReadIncludes("directory/ucUser.cpp", src));
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_NE(bad[0].find("directory/ucUser.cpp:3 includes core/ucServer.h"), std::string::npos) << bad[0];

  std::istringstream ground("#include \"automation/Variant.h\"\n");
  // store (0) including automation (1) goes upward from the lowest layer.
  EXPECT_EQ(Violations(layers, ReadIncludes("store/uSettings.cpp", ground)).size(), 1u);

  std::istringstream stray("#include \"store/uStore.h\"\n");
  EXPECT_EQ(Violations(layers, ReadIncludes("elsewhere/x.cpp", stray)).size(), 1u);  // an unlisted folder
}

TEST(LayersTest, NoSourceIncludesALayerAboveIt) {
  const auto layers = ParseLayers(ReadAll(kSourceRoot / "layers.txt"));
  // Fewer than five layers means layers.txt was not found or not parsed as expected.
  ASSERT_GE(layers.size(), 5u);
  std::vector<TInclude> includes;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceRoot)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    // The .in templates are checked as well, since their includes end up in generated sources.
    if (ext != ".h" && ext != ".cpp" && ext != ".in") continue;
    // generic_string gives forward slashes on every platform, which FolderOf needs to split on
    // '/'.
    const std::string rel = fs::relative(entry.path(), kSourceRoot).generic_string();
    std::ifstream in(entry.path());
    auto found = ReadIncludes(rel, in);
    includes.insert(includes.end(), found.begin(), found.end());
    ++files;
  }
  // With a wrong root the scan would find no includes and pass without checking anything; this
  // bound catches that.
  ASSERT_GT(files, 50u);
  auto bad = Violations(layers, includes);
  std::string report;
  for (const auto& b : bad) report += b + "\n";
  // Every violation goes into the failure message at once, so one run shows them all.
  EXPECT_TRUE(bad.empty()) << report;
}

}  // namespace
