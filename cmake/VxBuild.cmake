# Build functions shared by every folder.

# Warnings for the project's own code (generated code gets none of these).
# GCC 12 takes a literal joined to a temporary string for an overlapping copy
# once it inlines at -O3 (fixed in GCC 13), so that each new join would break
# the Release build; the sanitizer build checks real overlaps as they happen.
set(VX_WARNING_OPTIONS -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VX_WARNING_OPTIONS -Wno-restrict)
endif()

function(vx_warnings target)
  target_compile_options(${target} PRIVATE ${VX_WARNING_OPTIONS})
  if(VX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# vx_add_module(<target> FILE <file name> BITS <32|64> EXPORTS <entry point> ...
#               SOURCES ... [LIBS ...])
# A module of the object scheme: an ELF shared library under the file name the
# system gives it (vxSet.dll, KXSvc.dll, ...). Hidden visibility and
# -Bsymbolic keep each module's statics its own; $ORIGIN finds the neighbours.
# A version script exports the entry points and nothing else, so that no weak
# copy of a template (containers, trace helpers, the object base) that a module
# compiled can stand in for another module's; the test exports.<file name>
# reads the built module's dynamic symbols back.
function(vx_add_module target)
  cmake_parse_arguments(M "" "FILE;BITS" "SOURCES;LIBS;INCLUDES;DEFINES;EXPORTS" ${ARGN})
  if(NOT M_FILE OR NOT M_BITS OR NOT M_EXPORTS)
    message(FATAL_ERROR "vx_add_module(${target}) needs FILE, BITS and EXPORTS")
  endif()
  add_library(${target} SHARED ${M_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME "${M_FILE}"
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  list(JOIN M_EXPORTS "; " exports)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global: ${exports};\n  local: *;\n};\n")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined
                      -Wl,--version-script=${map})
  target_compile_definitions(${target} PRIVATE VX_MODULE_BITS=${M_BITS} ${M_DEFINES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${M_INCLUDES})
  target_link_libraries(${target} PRIVATE vxplatform ${M_LIBS})
  vx_warnings(${target})
  vx_add_exports_test(${target} ${M_FILE} EXACTLY ${M_EXPORTS})
endfunction()

# vx_add_exports_test(<target> <file name> EXACTLY <symbol> ... | LIBRARY)
# Checks the dynamic symbols a built shared library defines: exactly the listed
# ones, or (LIBRARY) none of the standard library's.
function(vx_add_exports_test target file)
  add_test(NAME exports.${file}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/check-exports.py
            ${CMAKE_NM} $<TARGET_FILE:${target}> ${ARGN})
endfunction()
add_test(NAME exports.check
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/tests/check_exports_test.py)

# vx_add_test(<target> [TESTBED] SOURCES ... [LIBS ...] [DEPENDS ...])
# A GoogleTest executable registered with CTest. Each test process runs with
# every root redirected into a folder of its own in the build tree, never the
# real home (cmake/TestMain.cpp).
# TESTBED: the tests run against the CTest fixture testbed.
function(vx_add_test target)
  cmake_parse_arguments(T "TESTBED" "" "SOURCES;LIBS;DEPENDS;DEFINES" ${ARGN})
  add_executable(${target} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/TestMain.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE ${T_DEFINES}
    VX_BIN_DIR="${VX_OUTPUT_DIR}")
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  if(T_DEPENDS)
    add_dependencies(${target} ${T_DEPENDS})
  endif()
  vx_warnings(${target})
  set(properties ENVIRONMENT "VX_TEST_ROOT_BASE=${CMAKE_BINARY_DIR}/testroot/${target}")
  if(T_TESTBED)
    # Runs against the CTest fixture testbed (testbed/README.md).
    add_dependencies(${target} vxtestbed)
    list(APPEND properties FIXTURES_REQUIRED testbed ENVIRONMENT_MODIFICATION
         "VX_TESTBED_ENDPOINT=set:${CMAKE_BINARY_DIR}/testbed-fixture/endpoint")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${VX_OUTPUT_DIR}
    PROPERTIES ${properties})
endfunction()

# vx_add_fuzz(<name> SOURCES ... [LIBS ...])
# A libFuzzer target. The main build compiles it with a plain replay driver and
# registers a test that runs every input of fuzz/corpus/<name>; fuzz/run.sh
# builds the same sources with clang and -fsanitize=fuzzer for longer runs.
function(vx_add_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(target fuzz_${name})
  if(VX_FUZZ_ENGINE)
    add_executable(${target} ${F_SOURCES})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    add_executable(${target} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  vx_warnings(${target})
  add_test(NAME fuzz_replay.${name}
    COMMAND ${target} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}
    WORKING_DIRECTORY ${VX_OUTPUT_DIR})
endfunction()

# vx_add_proto_library(<target> PROTOS a.proto ... [SOURCES helpers.cpp ...])
# One shared library per schema set: the generated code of a set must be
# registered once per process, so every module and test links this library
# rather than compiling the generated code itself.
function(vx_add_proto_library target)
  cmake_parse_arguments(P "" "" "PROTOS;SOURCES;LIBS" ${ARGN})
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${gen_dir})
  set(gen_sources)
  foreach(proto ${P_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    get_filename_component(stem ${proto} NAME_WE)
    set(cc ${gen_dir}/${stem}.pb.cc)
    set(h ${gen_dir}/${stem}.pb.h)
    add_custom_command(OUTPUT ${cc} ${h}
      COMMAND protobuf::protoc --cpp_out=${gen_dir} -I ${CMAKE_CURRENT_SOURCE_DIR} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${proto}" VERBATIM)
    list(APPEND gen_sources ${cc})
  endforeach()
  add_library(${target} SHARED ${gen_sources} ${P_SOURCES})
  target_include_directories(${target} PUBLIC ${gen_dir} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_LIBS})
  if(P_SOURCES)
    # The hand-written helpers get the project's warnings; generated code does not.
    set_source_files_properties(${P_SOURCES} PROPERTIES COMPILE_OPTIONS "${VX_WARNING_OPTIONS};$<$<BOOL:${VX_WERROR}>:-Werror>")
  endif()
endfunction()
