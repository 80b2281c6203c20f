#pragma once
// What the program changed outside its state folder, so that a purge can give the user back the
// exact bytes it found: the folders it had to create, and for each of another program's files it
// rewrote, the text before its first rewrite and the text it last wrote. Kept in the state folder
// (it holds copies of the user's settings: private to the user) and gone with it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace made_record {

inline constexpr std::string_view FILE_NAME = "made-outside.json";

struct Rewrite {
  std::optional<std::string> original;  // none: the file did not exist
  std::string written;
};

struct Record {
  std::vector<std::filesystem::path> dirs;  // outermost first, in the order they were made
  std::map<std::string, Rewrite> files;     // by path
};

// The record; empty when there is none or it cannot be read.
Record read();

// Creates `dir` with its missing parents; each folder this makes is recorded.
qv::Result<void> create_dirs(const std::filesystem::path& dir);

// `file` went from `before` to `after` by our rewrite. The first original is kept while the file
// still holds what we last wrote; once someone else changed it, the original is unknown and the
// file is forgotten (a purge then removes only our entries).
void note_rewrite(const std::filesystem::path& file, const std::optional<std::string>& before, const std::string& after);

}  // namespace made_record
