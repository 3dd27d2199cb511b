# The import-eq tests (tests/import_eq) call the parser and the fitter
# directly, so their program compiles the host's sources (all but main.cpp)
# and runs the host binary for the end-to-end checks. The tests folder is
# added after the tools: wire it up once the whole tree is read.
function(fxhost_wire_import_eq_tests)
  if(TARGET test_import_eq)
    # Imported targets are seen only in the folder that found them.
    find_package(nlohmann_json 3 REQUIRED)
    pkg_check_modules(IMPORT_EQ_FFTW3 REQUIRED IMPORTED_TARGET fftw3)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/fxhost/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    target_sources(test_import_eq PRIVATE ${sources} ${CMAKE_SOURCE_DIR}/tests/fxhost/FxhostRun.cpp)
    target_include_directories(test_import_eq PRIVATE ${CMAKE_SOURCE_DIR}/tools/fxhost ${CMAKE_SOURCE_DIR}/tests)
    get_property(program GLOBAL PROPERTY FXHOST_TEST_PROGRAM)
    get_target_property(test_dir test_import_eq BINARY_DIR)
    file(RELATIVE_PATH reldir ${test_dir} ${CMAKE_BINARY_DIR})
    target_compile_definitions(test_import_eq PRIVATE
      FXHOST_LIBRARY_RELDIR="${reldir}"
      FXHOST_LIBRARY_NAME="$<TARGET_FILE_NAME:dqx_fx>"
      FXHOST_PROGRAM="${program}")
    target_link_libraries(test_import_eq PRIVATE PkgConfig::IMPORT_EQ_FFTW3 nlohmann_json::nlohmann_json
                          PkgConfig::SNDFILE)
    add_dependencies(test_import_eq fxhost)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL fxhost_wire_import_eq_tests)
