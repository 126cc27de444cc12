// The page template files. Names are built by joining the HTMLPath prefix
// and the file name; the prefix is mapped onto this file system first:
//   - every backslash becomes "/";
//   - a prefix starting with a backslash is relative to the working
//     directory (its leading separators are dropped), so the usual "\"
//     names the working directory itself;
//   - any other prefix stands as typed ("web" gives "webHEAD0.htm", "" the
//     working directory, "/srv/tpl/" an absolute directory).
// A name is looked for exactly as built first, then as any entry of the same
// directory whose name differs only in letter case (ASCII). Only the last
// part of the name is matched that way; the directories in the prefix must
// exist as spelled. A candidate counts only when it is a regular file (a
// symbolic link to one included) that can be read to its end; otherwise the
// next candidate is tried, and with none left the file counts as missing.
// A forum without its own header or footer file takes the shared HEAD.htm or
// FOOT.htm when there is one.
// At most the first MiB of a template is read: no page is meant to carry
// more, and a stray huge file must not fill the memory at every restart.

#include "config/templates.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/text_forms.h"
#include "common/trim.h"

namespace gabbleton {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t TemplateTextLimit = 1024 * 1024;

std::string FoldCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The prefix as this file system names it (see the top of this file).
std::string MapPrefix(const std::string& HTMLPath) {
  std::string prefix = HTMLPath;
  std::replace(prefix.begin(), prefix.end(), '\\', '/');
  if (!HTMLPath.empty() && HTMLPath.front() == '\\') {
    prefix.erase(0, prefix.find_first_not_of('/'));
  }
  return prefix;
}

// The template directory of one loading, listed once so that the 204 names
// of a load do not each list it again.
struct TemplateDirectory {
  std::string prefix;    // the mapped prefix, put before every name
  fs::path directory;    // where the names end up ("" = working directory)
  std::map<std::string, std::vector<std::string>> namesByFoldedName;  // each sorted
};

TemplateDirectory OpenTemplateDirectory(const std::string& HTMLPath) {
  TemplateDirectory listing;
  listing.prefix = MapPrefix(HTMLPath);
  listing.directory = fs::path(listing.prefix + "x").parent_path();

  // A directory that is missing or cannot be listed leaves only exact names.
  std::error_code error;
  fs::directory_iterator entry(listing.directory.empty() ? fs::path(".") : listing.directory,
                               error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    listing.namesByFoldedName[FoldCase(name)].push_back(name);
  }
  for (auto& [folded, names] : listing.namesByFoldedName) std::sort(names.begin(), names.end());
  return listing;
}

// The bytes of a regular file, at most TemplateTextLimit of them; nothing
// when the file is no regular file or cannot be opened or read.
std::optional<std::string> ReadFileBytes(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;

  std::string bytes;
  char buffer[65536];
  while (bytes.size() < TemplateTextLimit) {
    const std::size_t wanted = std::min(sizeof buffer, TemplateTextLimit - bytes.size());
    const std::size_t got = std::fread(buffer, 1, wanted, file);
    bytes.append(buffer, got);
    if (got < wanted) break;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return bytes;
}

struct FoundTemplate {
  fs::path path;
  std::string bytes;
};

// The exact name first, then the names that differ only in letter case, in
// byte order; the first that reads wins.
std::optional<FoundTemplate> FindAndRead(const TemplateDirectory& listing,
                                         const std::string& name) {
  const fs::path exact = listing.prefix + name;
  if (auto bytes = ReadFileBytes(exact)) return FoundTemplate{exact, std::move(*bytes)};

  const std::string wanted = exact.filename().string();
  const auto sameName = listing.namesByFoldedName.find(FoldCase(wanted));
  if (sameName == listing.namesByFoldedName.end()) return std::nullopt;
  for (const std::string& listed : sameName->second) {
    if (listed == wanted) continue;
    const fs::path candidate = listing.directory / listed;
    if (auto bytes = ReadFileBytes(candidate)) return FoundTemplate{candidate, std::move(*bytes)};
  }
  return std::nullopt;
}

// The reading rule: NUL bytes become spaces, spaces at both ends go.
std::optional<std::string> ReadTemplate(const TemplateDirectory& listing,
                                        const std::string& name) {
  std::optional<FoundTemplate> found = FindAndRead(listing, name);
  if (!found) return std::nullopt;
  std::replace(found->bytes.begin(), found->bytes.end(), '\0', ' ');
  return std::string(TrimSpaces(found->bytes));
}

}  // namespace

// Run by every initialization, after the template store was emptied.
void LoadTemplates(ServerState& state, const ServerSettings& settings) {
  const TemplateDirectory listing = OpenTemplateDirectory(settings.HTMLPath);
  // A theme may dress every forum alike with one shared pair; a forum's own
  // file still wins. Without the shared files a forum goes without, as before.
  const std::string sharedHeader = ReadTemplate(listing, "HEAD.htm").value_or(std::string());
  const std::string sharedFooter = ReadTemplate(listing, "FOOT.htm").value_or(std::string());
  for (int forum = 0; forum < StoreForums; ++forum) {
    state.ForumHeader[forum] =
        ReadTemplate(listing, "HEAD" + PlainText(forum) + ".htm").value_or(sharedHeader);
    state.ForumFooter[forum] =
        ReadTemplate(listing, "FOOT" + PlainText(forum) + ".htm").value_or(sharedFooter);
  }
  // The login texts keep what an earlier loading found when their file is gone.
  if (auto header = ReadTemplate(listing, "MAIN1.HTM")) state.LoginHeader = std::move(*header);
  if (auto footer = ReadTemplate(listing, "MAIN2.HTM")) state.LoginFooter = std::move(*footer);
}

std::filesystem::path FindTemplateFile(const std::string& HTMLPath, const std::string& name) {
  const std::optional<FoundTemplate> found = FindAndRead(OpenTemplateDirectory(HTMLPath), name);
  return found ? found->path : std::filesystem::path();
}

std::vector<ForumTemplatePaths> ForumTemplateFiles(const std::string& HTMLPath, int forums) {
  const TemplateDirectory listing = OpenTemplateDirectory(HTMLPath);
  const auto pathOf = [&](const std::string& name) {
    const std::optional<FoundTemplate> found = FindAndRead(listing, name);
    return found ? found->path : fs::path();
  };
  const fs::path sharedHeader = pathOf("HEAD.htm");
  const fs::path sharedFooter = pathOf("FOOT.htm");
  std::vector<ForumTemplatePaths> paths;
  for (int forum = 0; forum < forums; ++forum) {
    fs::path header = pathOf("HEAD" + PlainText(forum) + ".htm");
    fs::path footer = pathOf("FOOT" + PlainText(forum) + ".htm");
    paths.push_back({header.empty() ? sharedHeader : std::move(header),
                     footer.empty() ? sharedFooter : std::move(footer)});
  }
  return paths;
}

}  // namespace gabbleton
