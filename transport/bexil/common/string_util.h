// Path and text helpers for the 0-RTT storage folder and its file.
#pragma once

#include <string>
#include <vector>

namespace bexil {

// realpath() of path; empty for null or a path that cannot be resolved.
std::string MakeAbsolutePath(const char* path);
// access(W_OK); false for the empty path.
bool IsPathWritable(const std::string& path);
// Pieces between delimiters; a trailing delimiter adds no empty piece.  An
// empty delimiter, or one that does not occur, gives the whole text.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter);

}  // namespace bexil
