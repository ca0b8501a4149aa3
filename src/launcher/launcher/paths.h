// Lexical path rules of the extraction: only "/" separates elements, the file
// system is never asked, and nothing here fails.
#pragma once

#include <string>
#include <string_view>

namespace morvena {

// Drops empty and "." elements and resolves ".." against the elements kept;
// a ".." that cannot be resolved is dropped in an absolute path and kept in a
// relative one. No trailing "/" except for "/" itself; "" becomes ".".
std::string NormalizePath(std::string_view path);

// Joins the non-empty parts with "/" and normalises the result, so a part
// that begins with "/" stays below the first.
std::string JoinPath(std::string_view base, std::string_view rel);

// What follows the last "/" of a normalised path; "/" for the root.
std::string_view BaseName(std::string_view clean);

// Everything up to the last "/", normalised: "/" below the root, "." when
// there is no "/".
std::string DirName(std::string_view clean);

// Whether the normalised `path` is `dest` or lies below it: the extraction's
// one test of an entry landing outside the folder. It is decided on the text
// alone, never by asking the file system: a symbolic link below `dest` is
// inside wherever it points, and the extraction follows it. The entry's name
// is joined below the folder first, so a leading "/" stays inside, ".." climbs
// by name only and a backslash is an ordinary character.
bool IsWithin(std::string_view path, std::string_view dest);

}  // namespace morvena
