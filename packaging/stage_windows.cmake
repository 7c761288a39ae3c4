# Gathers the files the Windows installer installs into STAGE:
#   cmake -DPROGRAM=<kestrova-encoder.exe> -DSTRIP=<strip> -DFFMPEG=<ffmpeg.exe>
#         -DCOPYRIGHT=<copyright> -DSTAGE=<dir> -P stage_windows.cmake
# the program without its debugging information, ffmpeg.exe, and the licence
# texts with Windows line ends.
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
execute_process(COMMAND "${STRIP}" -o "${STAGE}/kestrova-encoder.exe" "${PROGRAM}"
  COMMAND_ERROR_IS_FATAL ANY)
file(COPY "${FFMPEG}" DESTINATION "${STAGE}")

function(write_windows_text path text)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${path}" "${text}")
endfunction()

file(READ /usr/share/common-licenses/GPL-3 gpl)
write_windows_text("${STAGE}/ffmpeg-LICENSE.txt"
"ffmpeg.exe is FFmpeg 4.1 (build 20181217-f22fcd4, with libmp3lame and
libopus), distributed under the GNU General Public License version 3,
whose full text follows. Its source code is published by the FFmpeg
project (ffmpeg.org) for release 4.1.

${gpl}")
file(READ "${COPYRIGHT}" copyright)
write_windows_text("${STAGE}/COPYRIGHT.txt" "${copyright}")
