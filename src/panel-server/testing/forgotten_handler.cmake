# Plants a forgotten handler: dispatch.cpp without the operation of one command must not
# compile, and the handler check must be what stops it, naming the command.
# cmake -DCXX=compiler -DSRC=src-folder -DOUT=planted.cpp -P forgotten_handler.cmake
file(READ "${SRC}/panel-server/dispatch.cpp" text)
string(REGEX REPLACE "\nauto operation\\(ApiCmd::GetDrives&[^\n]*" "" planted "${text}")
if(planted STREQUAL text)
  message(FATAL_ERROR "dispatch.cpp holds no one-line operation for GetDrives to leave out")
endif()
file(WRITE "${OUT}" "${planted}")
execute_process(COMMAND "${CXX}" -std=c++20 -fsyntax-only "-I${SRC}" "${OUT}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "dispatch.cpp compiled although GetDrives has no handler")
endif()
if(NOT out MATCHES "this command has no handler" OR
   NOT out MATCHES "(C = |take<)panel_server::ApiCmd::GetDrives")
  message(FATAL_ERROR "the build failed, but not at the handler check:\n${out}")
endif()
