// Where tests find the files of this tree and of its build.
//
// The values are in one small file generated for each build (see
// tests/support/CMakeLists.txt), not on every compiler call: the test
// programs' own objects then hold no path of the tree, so they are the same
// in every clone and the compiler cache serves them to a fresh one.
#pragma once

namespace kestrova::test {

// scripts/icecast.xml.in: the local Icecast server's configuration.
extern const char* const icecast_template_path;
// The source tree and the build folder.
extern const char* const source_dir;
extern const char* const build_dir;
// The window program of this build ("" where it has none).
extern const char* const encoder_program;
// Windows builds, as Wine sees them: the real ffmpeg.exe beside the test
// programs, and the folder where the Icecast server the Windows tests share
// leaves its ports and certificate.
extern const char* const windows_ffmpeg;
extern const char* const windows_icecast_folder;

}  // namespace kestrova::test
