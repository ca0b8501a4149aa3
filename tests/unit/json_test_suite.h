// The public JSON conformance suite, read in place from the shared corpus
// folder: each text with its file name, whose first letters say what a
// strict reader must do with it ("y_" read it, "n_" refuse it, "i_" either).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace morvena {

// Calls `check` with each text of the suite, under its name as a trace;
// skips the calling test when the suite is not there.
inline void ForEachJsonSuiteText(
    const std::function<void(const std::string& name, const std::string& text)>&
        check) {
  const std::filesystem::path dir =
      std::filesystem::path(MORVENA_PUBLIC_CORPUS) / "json-testsuite";
  if (!std::filesystem::is_directory(dir)) {
    GTEST_SKIP() << "no JSON conformance suite at " << dir;
  }
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    if (file.path().extension() != ".json") continue;
    const std::string name = file.path().filename();
    SCOPED_TRACE(name);
    std::ifstream in(file.path(), std::ios::binary);
    ASSERT_TRUE(in);
    const std::string text((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    check(name, text);
  }
}

}  // namespace morvena
