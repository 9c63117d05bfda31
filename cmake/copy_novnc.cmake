# Copies noVNC's core/ and vendor/ (from NOVNC_DIR) and its licence (LICENCE) into OUTPUT, run by
# the resources target (cmake -P).
#
# Debian 12's noVNC 1.3.0 makes raw-encoded pixels opaque at the wrong place of its receive buffer
# (`data[i * 4 + 3]` instead of `data[index + i * 4 + 3]`), so every raw rectangle that does not
# arrive in one piece shows partly transparent; a phone's VNC server that sends raw updates shows
# mostly blank. The copy gets that one line corrected; a noVNC without the fault is copied as it is.
file(REMOVE_RECURSE ${OUTPUT})
file(COPY ${NOVNC_DIR}/core ${NOVNC_DIR}/vendor DESTINATION ${OUTPUT})
file(COPY_FILE ${LICENCE} ${OUTPUT}/COPYING)
set(raw ${OUTPUT}/core/decoders/raw.js)
file(READ ${raw} text)
string(REGEX REPLACE "([ \t])data\\[i \\* 4 \\+ 3\\] = 255;" "\\1data[index + i * 4 + 3] = 255;" fixed "${text}")
if(NOT fixed STREQUAL text)
  file(WRITE ${raw} "${fixed}")
endif()
