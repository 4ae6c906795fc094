# Shared build helpers: warnings, sanitizers, ccache, tests, build variants.

include_guard(GLOBAL)

find_program(KRX_CCACHE ccache)
if(KRX_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # Paths relative to the checkout and no working directory in the cache key, so
  # that a fresh clone elsewhere reuses what an earlier build of the same sources
  # compiled (CI always builds in a new folder).
  set(KRX_CCACHE_LAUNCHER ${CMAKE_BINARY_DIR}/krx-ccache)
  file(WRITE ${KRX_CCACHE_LAUNCHER}
    "#!/bin/sh\n"
    "CCACHE_BASEDIR=\"\${CCACHE_BASEDIR:-${CMAKE_SOURCE_DIR}}\" CCACHE_NOHASHDIR=1 exec '${KRX_CCACHE}' \"$@\"\n")
  file(CHMOD ${KRX_CCACHE_LAUNCHER} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_C_COMPILER_LAUNCHER ${KRX_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KRX_CCACHE_LAUNCHER})
endif()

add_compile_options(-Wall -Wextra)
# __FILE__ relative to the checkout. The unity build includes each source by
# its absolute path, and the logging macros put __FILE__ into the compiled
# text: without the map a fresh clone in another folder would reuse nothing.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
# In CI, scripts/test rewrites the unity batches to include each source by its
# path under the checkout; the checkout's root, searched last, resolves those.
if(CMAKE_UNITY_BUILD)
  add_compile_options("SHELL:-idirafter ${CMAKE_SOURCE_DIR}")
endif()

set(KRX_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")
if(KRX_SANITIZE)
  add_compile_options(-fsanitize=${KRX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KRX_SANITIZE})
endif()
# The fuzz programs in the sanitizer build (clang) instead of the normal one:
# the code under test there carries libFuzzer's coverage, and a fuzz program
# is its harness linked with the build's own instrumented libraries, so no
# parser is compiled a second time for it (see krx_fuzz_build). The test
# programs' own code (krx_add_test) goes without: no fuzzer runs it, and at
# -O0 the coverage cost it a third more compile time.
option(KRX_FUZZ_IN_SANITIZER_BUILD "Build the fuzz programs in the sanitizer build, not the normal one" OFF)
if(KRX_SANITIZE AND KRX_FUZZ_IN_SANITIZER_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options($<$<NOT:$<BOOL:$<TARGET_PROPERTY:KRX_TEST_PROGRAM>>>:-fsanitize=fuzzer-no-link>)
endif()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(krx_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# krx_unity_apart(<source> ...): sources of the current folder that keep
# file-local helpers under names another file of their target also uses; the
# unity build compiles them on their own instead of in a batch.
function(krx_unity_apart)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# krx_target_paths(<target> NAME=value ...): paths of the checkout or build
# folder (generator expressions allowed) for the target's sources, as
# `const char NAME[]` with C linkage. As compile definitions they would make
# every object of the target differ from clone to clone and miss the cache;
# here only one small generated object holds them. The declarations, the same
# in every clone, are included into each source of the target; NAME is also
# defined to itself so that `#ifdef NAME` still tells whether it is given.
function(krx_target_paths target)
  set(decls "")
  set(defs "")
  foreach(pair ${ARGN})
    if(NOT pair MATCHES "^([A-Za-z_][A-Za-z_0-9]*)=(.+)$")
      message(FATAL_ERROR "krx_target_paths(${target}): expected NAME=value, got '${pair}'")
    endif()
    string(APPEND decls "extern const char ${CMAKE_MATCH_1}[];\n#define ${CMAKE_MATCH_1} ${CMAKE_MATCH_1}\n")
    string(APPEND defs "const char ${CMAKE_MATCH_1}[] = \"${CMAKE_MATCH_2}\";\n")
  endforeach()
  # A later call for the same target (a source added to it apart) gets files of its own.
  get_target_property(calls ${target} KRX_PATHS_CALLS)
  if(calls)
    math(EXPR calls "${calls} + 1")
    set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths_${calls})
  else()
    set(calls 1)
    set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths)
  endif()
  set_target_properties(${target} PROPERTIES KRX_PATHS_CALLS ${calls})
  file(GENERATE OUTPUT ${base}.h CONTENT
    "#pragma once\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n${decls}#ifdef __cplusplus\n}\n#endif\n")
  file(GENERATE OUTPUT ${base}.c CONTENT "${defs}" TARGET ${target})
  set_source_files_properties(${base}.c PROPERTIES GENERATED ON SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${base}.c)
  target_compile_options(${target} PRIVATE "SHELL:-include ${base}.h")
endfunction()

# Qt's test module gives every program that links it the build folder as
# QT_TESTCASE_BUILDDIR, for QFINDTESTDATA, which no test uses; it would make
# every object of those programs differ from clone to clone. Call after
# find_package(Qt5 ... Test) in the folder.
function(krx_qt5_test_without_builddir)
  get_target_property(defs Qt5::Test INTERFACE_COMPILE_DEFINITIONS)
  list(FILTER defs EXCLUDE REGEX "^QT_TESTCASE_BUILDDIR=")
  set_target_properties(Qt5::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${defs}")
endfunction()

# Tests that compare real time with a bound (a latency, a time-out's length, a
# repair inside a playout deadline) and that a loaded machine fails: they run
# alone, in every build and test mode. Kept here, each with its reason, so one
# list shows what CI runs serially. A folder may still say SERIAL or
# SERIAL_CASES itself.
# Whole programs:
set(KRX_SERIAL_PROGRAMS
  # 600 frames a codec at 60 frames a second, every loss repaired inside the
  # jitter buffer's 150 ms; ffmpeg encoding beside it starved the repairs
  streamcarrier_video_e2e_tests
  # an overlay peer's send and report rates under a stranger's flood, against
  # the same session's rates before it
  qln_flood_tests)
# Cases, as <program>=<Suite.Case>:
set(KRX_SERIAL_CASES
  # frames after a blackout arrive within 3 s, and the store empties on its 4-s time-out
  tarn_conn_e2e_quelto=ConnE2eQuelto.BlackoutOfTwoSecondsRecovers
  tarn_conn_e2e_quelto=ConnE2eQuelto.BlackoutBeyondTheStoreEndsInAKeyFrame
  tarn_conn_e2e_carrier=ConnE2eCarrier.BlackoutOfTwoSecondsRecovers
  tarn_conn_e2e_carrier=ConnE2eCarrier.BlackoutBeyondTheStoreEndsInAKeyFrame
  # a lossy relay's drops are asked for again before their repair deadline
  # passes (none asked for once at -j 16)
  tarn_conn_e2e_quelto=ConnE2eQuelto.NacksNameTheNumbersTheLinkDropped
  tarn_conn_e2e_carrier=ConnE2eCarrier.NacksNameTheNumbersTheLinkDropped
  # speech through gamma jitter and loss keeps its length only while each
  # repair beats its playout time (0.37 s of 10 concealed once at -j 16)
  tarn_audio_e2e_tests=AudioEndToEnd.SpeechKeepsItsSpectrumThroughGammaJitterAndLoss
  # a connect to a full listener gives up after 3 s (between 2.9 and 4.5)
  streamcarrier_socket_tests=MediaSocketCreate.FailedConnectsFailTheCreateAtOnce
  # a close waits about 200 ms for the room's leave, and not at all without a join
  zeph_tests=ZephBringUpTest.CloseWaitsBrieflyOnlyWhenJoined
  # a stalled body fails at the request's time-out, well before 4.5 s
  sharedui_rest_test=SharedRequest.StallAndOversizeBodiesFail
  # 120 frames at 500 a second under ThreadSanitizer: a starved sender's
  # engine drops what waited too long (107 of 120 at -j 3 beside a build)
  streamcarrier_video_tsan_tests=VideoThreads.SendDriveAndDeliverTogether)
# Tests registered by add_test (not krx_add_test), by their ctest names:
set(KRX_SERIAL_TESTS
  # audio with 2 % loss is whole only if each repair beats its playout time:
  # on a starved core frames are concealed (and none without loss)
  streamcarrier_loop_loss
  # the bitrate followed through a capacity step, measured in real time
  streamcarrier_loop_step_follow)

# The longest test programs, as <program>=<seconds a run takes in the
# sanitizer build>: run as one test each (KRX_TEST_BY_PROGRAM), ctest starts
# them first, so that none of them is the last to begin on a fresh build (with
# no timings of an earlier run).
set(KRX_TEST_COSTS zeno_runner_tests=250 streamcarrier_video_stock_e2e_tests=140 streamcarrier_hevc_ref_tests=120)

# krx_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [ENV k=v ...] [TIMEOUT s] [PREFIX p] [RESOURCE_LOCK r ...]
#              [OWN_PROCESS Suite.Case ...] [PATHS NAME=path ...] [SERIAL] [SERIAL_CASES Suite.Case ...]
# One GoogleTest executable; each test case becomes a CTest test with the labels given
# (with KRX_TEST_BY_PROGRAM, the whole program does).
# PREFIX keeps the CTest names apart when two executables run the same cases.
# PATHS go through krx_target_paths; DEFINES are for values without paths.
# SERIAL runs the program's tests alone (real-time comparisons a loaded machine skews).
# SERIAL_CASES: only these cases run alone; with KRX_TEST_BY_PROGRAM each runs in a
# process of its own and the rest of the program beside other tests.
set(KRX_LEAVE_OUT_LABEL "" CACHE STRING
    "Test programs with this label are neither built by default nor registered (another build runs them)")
set(KRX_TEST_COMPILE_OPTIONS "" CACHE STRING
    "Extra compile options for the test programs' own sources, e.g. -O0")

# Where starting a process costs much (the sanitizers map their shadow memory
# and scan for leaks at every exit), one process per test program instead of
# one per test case: the same cases run, in a third of the CPU time.
option(KRX_TEST_BY_PROGRAM "Register each test program as one CTest test instead of one per case" OFF)

# GoogleTest's and GoogleMock's headers, precompiled once and used by every
# test program: their parsing and template instantiation were a large share of
# each test batch's compile.
option(KRX_TEST_PCH "Test programs share one precompiled GoogleTest/GoogleMock header" OFF)

# ccache caches the compiles that make or use a precompiled header only when
# told that it cannot see the macros or time macros behind one.
if(KRX_CCACHE_LAUNCHER)
  set(KRX_TEST_PCH_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${KRX_CCACHE_LAUNCHER})
endif()

# krx_test_pch: the shared header, precompiled once with the test programs' own
# settings (the project's options, the build type's flags, the test compile
# options, position-independent code and GoogleTest's definitions), so that the
# compiler takes it for each of them. The programs include it by a path under
# the build folder, first of all their forced includes (a precompiled header is
# used only there); ccache then sees the same command in every clone. clang
# stores the headers in the file, without timestamps, so that a copy from the
# cache in another clone needs none of the first clone's files.
# krx_test_pch_target(<name> [flag ...]): the header in the build folder's
# <name>/, with these code-generation flags besides (the ThreadSanitizer
# programs have their own, with -fsanitize=thread).
function(krx_test_pch_target name)
  if(TARGET ${name})
    return()
  endif()
  set(hdr ${CMAKE_BINARY_DIR}/${name}/krx_test_pch.hxx)
  file(WRITE ${hdr} "#include <gtest/gtest.h>\n#include <gmock/gmock.h>\n")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" cfg)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${cfg}}")
  list(APPEND flags -fPIC -fvisibility=hidden -fvisibility-inlines-hidden -std=c++${CMAKE_CXX_STANDARD})
  get_property(opts DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  foreach(opt ${opts} ${KRX_TEST_COMPILE_OPTIONS})
    if(opt MATCHES "KRX_TEST_PROGRAM")
      continue() # not for the test programs
    endif()
    string(REGEX REPLACE "^SHELL:" "" opt "${opt}")
    separate_arguments(opt UNIX_COMMAND "${opt}")
    list(APPEND flags ${opt})
  endforeach()
  list(APPEND flags ${ARGN})
  foreach(lib GTest::gtest GTest::gmock)
    get_target_property(defs ${lib} INTERFACE_COMPILE_DEFINITIONS)
    foreach(def ${defs})
      if(def)
        list(APPEND flags -D${def})
      endif()
    endforeach()
    get_target_property(lib_opts ${lib} INTERFACE_COMPILE_OPTIONS)
    if(lib_opts)
      list(APPEND flags ${lib_opts})
    endif()
    get_target_property(dirs ${lib} INTERFACE_INCLUDE_DIRECTORIES)
    foreach(dir ${dirs})
      if(dir AND NOT dir STREQUAL "/usr/include")
        list(APPEND flags -isystem ${dir})
      endif()
    endforeach()
  endforeach()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(pch ${hdr}.pch)
    list(APPEND flags -fpch-instantiate-templates -Xclang -fno-pch-timestamp -Xclang -fmodules-embed-all-files)
  else()
    set(pch ${hdr}.gch)
  endif()
  add_custom_command(OUTPUT ${pch}
    COMMAND ${KRX_TEST_PCH_LAUNCHER} ${CMAKE_CXX_COMPILER} ${flags} -MD -MF ${pch}.d -x c++-header ${hdr} -o ${pch}
    DEPENDS ${hdr}
    DEPFILE ${pch}.d
    COMMENT "Precompiling the test programs' GoogleTest and GoogleMock header"
    VERBATIM)
  add_custom_target(${name} DEPENDS ${pch})
endfunction()

# The environment of a Qt program or test under the address sanitizer: leak
# checking stays on, without fontconfig's own process-long caches.
set(KRX_QT_LSAN_ENV "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan-qt.supp")

# One bound for every fuzz run; empty leaves each run its own length.
set(KRX_FUZZ_SECONDS "" CACHE STRING "Seconds per bounded fuzz run (empty: each run's own)")
function(krx_fuzz_seconds out default)
  if(KRX_FUZZ_SECONDS)
    set(${out} ${KRX_FUZZ_SECONDS} PARENT_SCOPE)
  else()
    set(${out} ${default} PARENT_SCOPE)
  endif()
endfunction()

# The test programs that carry the label asan, which CI runs in the sanitizer
# build only. Why: that build is for the code that parses outside input (wire
# formats, packets, frames, files, peers' and portals' messages), and every
# program listed here costs its whole closure compiled once more with the
# sanitizers; every other test program builds and runs in the normal build.
set(KRX_SANITIZER_TEST_PROGRAMS
  # QUIC kits and the transports over them
  lsquic_lsquic_tests lsquic_quelto_tests lsquic_ext_tests_lsquic lsquic_ext_tests_quelto
  lsquic_ext_tests_testhooks quiche_kit_tests bexil_tests bexil_session_tests bexil_transporter_tests
  # congestion control over received feedback
  cc_tests_bexil cc_tests_lsquic cc_tests_quelto ccpercept_tests_lsquic ccpercept_tests_quelto
  # RTP/RTCP, FEC, NACK, jitter buffers, packet stores and the QUIC glue of the media core
  tarn_quelto_tests tarn_carrier_tests tarn_recv_quelto_tests tarn_recv_carrier_tests
  tarn_conn_quelto_tests tarn_conn_carrier_tests tarn_conn_leak_quelto
  tarn_fec_quelto_tests tarn_fec_carrier_tests tarn_jb_quelto_tests tarn_jb_carrier_tests
  tarn_nack_quelto_tests tarn_nack_carrier_tests tarn_audioplayout_quelto_tests
  tarn_audioplayout_carrier_tests tarn_quicglue_quelto_tests tarn_quicglue_carrier_tests
  flt_test flt_sc_test
  # stream carrier: sockets' framing, SRTP and RTP codec, capture files, H.264/HEVC parsers,
  # measurement packets, the overlay SDK's headers, the adaptive engine's RTP
  streamcarrier_socket_tests streamcarrier_packet_tests streamcarrier_core_tests
  streamcarrier_frame_analysis_tests streamcarrier_hevc_ref_tests streamcarrier_measurement_tests
  streamcarrier_packet_mode_tests streamcarrier_component_tests
  qln_sdk_tests zidiri_engine_tests zidiri_rtp_tests zidiri_objects_tests
  # stream carrier frame mode: command packets and their TLV areas; received video
  # padding and metadata blocks; received commands and adaptive-transmission RTCP;
  # heartbeats and adaptive-engine packets of the frame connection; a flood at a component's port
  streamcarrier_cmd_tests streamcarrier_video_tests streamcarrier_stream_tests
  streamcarrier_frame_conn_tests streamcarrier_component_garbage_tests
  # codecs and the streaming adapter's room framing
  audio_format_test videodec_test zeph_tests
  # devices' channel messages
  featureplugins_tests fileshare_tests printrelay_tests
  # update engine: manifests, packages, portal answers, configuration, tokens, dialog channel
  zeno_agent_tests zeno_config_tests zeno_dialog_tests zeno_http_tests zeno_package_tests
  zeno_portal_tests zeno_startup_tests
  # platform layers: wire kit, markup, key store files, portal link, REST, settings, log, channels
  wirekit_tests markup_tests cipherkit_tests portlink_tests restfetch_test vellum_test
  journal_tests conduit_tests HChanApi_tests HModBus_tests gauge_test grammar_test
  # base formatting, key files, launch parameters
  zorvic_tests zorvic_newer_tests hkeyfile_tests hticker_tests krxlaunch_tests launch_params_test
  # the shared UI plug-in unloaded with its windows up, fed the portal's and the viewer's messages
  sharedui_unload_test)

function(krx_add_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT;PREFIX" "SOURCES;LIBS;LABELS;ENV;INCLUDES;DEFINES;PATHS;RESOURCE_LOCK;OWN_PROCESS;SERIAL_CASES" ${ARGN})
  if(name IN_LIST KRX_SERIAL_PROGRAMS)
    set(T_SERIAL TRUE)
  endif()
  foreach(entry ${KRX_SERIAL_CASES})
    if(entry MATCHES "^${name}=(.+)$" AND NOT CMAKE_MATCH_1 IN_LIST T_SERIAL_CASES)
      list(APPEND T_SERIAL_CASES ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(name IN_LIST KRX_SANITIZER_TEST_PROGRAMS)
    if(NOT "asan" IN_LIST T_LABELS)
      list(APPEND T_LABELS asan)
    endif()
  elseif("asan" IN_LIST T_LABELS)
    message(FATAL_ERROR "${name}: label asan, but not in KRX_SANITIZER_TEST_PROGRAMS (cmake/KrxHelpers.cmake); "
      "list it there if it tests code that parses outside input, else drop the label")
  endif()
  set(left_out FALSE)
  if(KRX_LEAVE_OUT_LABEL AND KRX_LEAVE_OUT_LABEL IN_LIST T_LABELS)
    set(left_out TRUE)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
  else()
    add_executable(${name} ${T_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES KRX_TEST_PROGRAM ON)
  # Test files define helpers of the same names: they keep CMake's batches of
  # eight whatever the libraries' batch size (the gain is in the libraries).
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 8)
  foreach(label ${T_LABELS})
    set_property(GLOBAL APPEND PROPERTY KRX_TEST_LABELS ${label})
    set_property(GLOBAL APPEND PROPERTY KRX_TESTS_LABELLED_${label} ${name})
  endforeach()
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  if(T_DEFINES)
    target_compile_definitions(${name} PRIVATE ${T_DEFINES})
  endif()
  # ThreadSanitizer programs are compiled with other code-generation flags:
  # they share a header of their own, precompiled with them (never beside the
  # sanitizer build's own sanitizers, which it cannot join).
  if(KRX_TEST_PCH AND NOT ("tsan" IN_LIST T_LABELS AND KRX_SANITIZE))
    if("tsan" IN_LIST T_LABELS)
      set(pch_name krx_test_pch_tsan)
      krx_test_pch_target(${pch_name} -fsanitize=thread)
    else()
      set(pch_name krx_test_pch)
      krx_test_pch_target(${pch_name})
    endif()
    add_dependencies(${name} ${pch_name})
    target_compile_options(${name} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${pch_name}/krx_test_pch.hxx>" -fPIC)
    if(KRX_TEST_PCH_LAUNCHER)
      set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${KRX_TEST_PCH_LAUNCHER}")
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
    endif()
  endif()
  if(T_PATHS)
    krx_target_paths(${name} ${T_PATHS})
  endif()
  if(KRX_TEST_COMPILE_OPTIONS)
    separate_arguments(test_opts UNIX_COMMAND "${KRX_TEST_COMPILE_OPTIONS}")
    target_compile_options(${name} PRIVATE ${test_opts})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(left_out)
    return()
  endif()
  if(KRX_TEST_BY_PROGRAM)
    # Declared in an include file, as the discovered cases are, so that the
    # properties below and a folder's own include files find it by
    # ${name}_TESTS. The bound is per case; the program runs them all in turn.
    # OWN_PROCESS names the cases (GoogleTest patterns) that check what a new
    # process starts with: each runs apart, the rest of the program without it.
    set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_list.cmake")
    set(runs "${T_PREFIX}${name}")
    set(filters "")
    set(serial_runs "")
    foreach(pattern ${T_SERIAL_CASES})
      list(APPEND T_OWN_PROCESS ${pattern})
      list(APPEND serial_runs "${T_PREFIX}${name}.${pattern}")
    endforeach()
    if(T_OWN_PROCESS)
      list(JOIN T_OWN_PROCESS ":" apart)
      set(filters "--gtest_filter=-${apart}")
      foreach(pattern ${T_OWN_PROCESS})
        list(APPEND runs "${T_PREFIX}${name}.${pattern}")
        list(APPEND filters "--gtest_filter=${pattern}")
      endforeach()
    endif()
    set(content "")
    set(all "")
    foreach(run filter IN ZIP_LISTS runs filters)
      string(APPEND content "add_test([=[${run}]=] \"$<TARGET_FILE:${name}>\" ${filter})\n"
        "set_tests_properties([=[${run}]=] PROPERTIES TIMEOUT 1500 WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\")\n")
      string(APPEND all " [=[${run}]=]")
    endforeach()
    foreach(entry ${KRX_TEST_COSTS})
      if(entry MATCHES "^${name}=([0-9]+)$")
        string(APPEND content "set_tests_properties([=[${T_PREFIX}${name}]=] PROPERTIES COST ${CMAKE_MATCH_1})\n")
      endif()
    endforeach()
    string(APPEND content "set(${name}_TESTS${all})\n")
    foreach(run ${serial_runs})
      string(APPEND content "set_tests_properties([=[${run}]=] PROPERTIES RUN_SERIAL TRUE)\n")
    endforeach()
    file(GENERATE OUTPUT ${list_file} CONTENT "${content}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${list_file})
  else()
    if(NOT T_TIMEOUT)
      set(T_TIMEOUT 300)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_PREFIX "${T_PREFIX}" TEST_LIST ${name}_TESTS PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
  # Under the address sanitizer every test and what it starts checks for leaks,
  # past what Qt and fontconfig keep for the life of a process (the names in
  # the list are Qt's own, so other programs lose nothing).
  if(KRX_SANITIZE AND NOT T_ENV MATCHES "(^|;)LSAN_OPTIONS=")
    list(APPEND T_ENV ${KRX_QT_LSAN_ENV})
  endif()
  # Labels and environment are lists, which the discovery properties would split;
  # set them once the test list is known.
  set(extra "${CMAKE_CURRENT_BINARY_DIR}/${name}_props.cmake")
  file(WRITE ${extra} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\"")
  if(T_ENV)
    file(APPEND ${extra} " ENVIRONMENT \"${T_ENV}\"")
  endif()
  # Tests that must not run beside each other (processes they look for, say).
  if(T_RESOURCE_LOCK)
    file(APPEND ${extra} " RESOURCE_LOCK \"${T_RESOURCE_LOCK}\"")
  endif()
  # Real-time comparisons that a loaded machine skews: they run alone.
  # Run case by case, a case named in full runs alone; for a pattern all the
  # program's cases do.
  set(serial_names "")
  foreach(pattern ${T_SERIAL_CASES})
    if(KRX_TEST_BY_PROGRAM)
      break()
    elseif(pattern MATCHES "[*?:-]")
      set(T_SERIAL TRUE)
    else()
      list(APPEND serial_names "${T_PREFIX}${pattern}")
    endif()
  endforeach()
  if(T_SERIAL)
    file(APPEND ${extra} " RUN_SERIAL TRUE")
  endif()
  file(APPEND ${extra} ")\n")
  foreach(run ${serial_names})
    file(APPEND ${extra} "  set_tests_properties([=[${run}]=] PROPERTIES RUN_SERIAL TRUE)\n")
  endforeach()
  file(APPEND ${extra} "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${extra})
endfunction()

# krx_test_without_pch(<name>): a test program compiled at an optimisation
# level of its own, for which the shared header is not valid, parses the
# headers itself.
function(krx_test_without_pch name)
  get_target_property(opts ${name} COMPILE_OPTIONS)
  list(FILTER opts EXCLUDE REGEX "krx_test_pch|-Winvalid-pch")
  set_target_properties(${name} PROPERTIES COMPILE_OPTIONS "${opts}")
endfunction()

# krx_add_variant(<name> SOURCES ... [DEFINES ...] [INCLUDES ...] [LIBS ...])
# One build of shared code with its compile-time switches, as an object library.
function(krx_add_variant name)
  cmake_parse_arguments(V "" "" "SOURCES;DEFINES;INCLUDES;LIBS;PUBLIC_DEFINES" ${ARGN})
  add_library(${name} OBJECT ${V_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(V_DEFINES)
    target_compile_definitions(${name} PRIVATE ${V_DEFINES})
  endif()
  if(V_PUBLIC_DEFINES)
    target_compile_definitions(${name} PUBLIC ${V_PUBLIC_DEFINES})
  endif()
  if(V_INCLUDES)
    target_include_directories(${name} PUBLIC ${V_INCLUDES})
  endif()
  if(V_LIBS)
    target_link_libraries(${name} PUBLIC ${V_LIBS})
  endif()
endfunction()

# Extra compile options for the benchmarks, e.g. -O0 where they are built only
# to show that they build (CI); their figures need the default.
set(KRX_BENCH_COMPILE_OPTIONS "" CACHE STRING "Extra compile options for the benchmark programs, e.g. -O0")

# krx_add_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program in build/bench.
function(krx_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  if(KRX_BENCH_COMPILE_OPTIONS)
    separate_arguments(bench_opts UNIX_COMMAND "${KRX_BENCH_COMPILE_OPTIONS}")
    target_compile_options(${name} PRIVATE ${bench_opts})
  endif()
endfunction()

# Links a static library whole, so that every exported function it holds
# is exported by the shared library or program that carries it.
function(krx_link_whole target lib)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
endfunction()

# BoringSSL from Debian's android-libboringssl-dev (no pkg-config). Only the QUIC
# kits and what links them use it; OpenSSL and BoringSSL never meet in one binary.
set(KRX_BORINGSSL_INCLUDE /usr/include/android)
set(KRX_BORINGSSL_LIBDIR /usr/lib/x86_64-linux-gnu/android)
if(EXISTS ${KRX_BORINGSSL_LIBDIR}/libcrypto.so AND NOT TARGET krx_boringssl_crypto)
  add_library(krx_boringssl_crypto INTERFACE)
  target_include_directories(krx_boringssl_crypto SYSTEM INTERFACE ${KRX_BORINGSSL_INCLUDE})
  target_link_libraries(krx_boringssl_crypto INTERFACE ${KRX_BORINGSSL_LIBDIR}/libcrypto.so)
  target_link_options(krx_boringssl_crypto INTERFACE "-Wl,-rpath,${KRX_BORINGSSL_LIBDIR}")
  add_library(krx_boringssl_ssl INTERFACE)
  target_link_libraries(krx_boringssl_ssl INTERFACE ${KRX_BORINGSSL_LIBDIR}/libssl.so krx_boringssl_crypto)
endif()

# Once every area is added: one target per test label, krx_tests_<label>, that
# builds the test programs with that label and what they link or start (their
# add_dependencies), and nothing else; the sanitizer build builds krx_tests_asan.
function(krx_add_label_targets)
  get_property(labels GLOBAL PROPERTY KRX_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label ${labels})
    get_property(programs GLOBAL PROPERTY KRX_TESTS_LABELLED_${label})
    add_custom_target(krx_tests_${label})
    add_dependencies(krx_tests_${label} ${programs})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL krx_add_label_targets)

# krx_add_clang_program(<path> COMPILER <clang++> [C_COMPILER <clang>] FLAGS ... [CXXFLAGS ...]
#                       SOURCES ... [LINK ...] [DEPENDS ...])
# A program built by a second compiler (e.g. clang with libFuzzer beside the
# project's g++): one compile step per source, through ccache with header
# dependencies, so ninja runs them in parallel and a rebuild or a fresh clone
# reuses what was compiled before. LINK is passed to the link step as is.
function(krx_add_clang_program path)
  cmake_parse_arguments(P "" "COMPILER;C_COMPILER" "FLAGS;CXXFLAGS;SOURCES;LINK;DEPENDS" ${ARGN})
  get_filename_component(prog ${path} NAME)
  krx_clang_objects(objs COMPILER ${P_COMPILER} C_COMPILER ${P_C_COMPILER} FLAGS ${P_FLAGS}
                    CXXFLAGS ${P_CXXFLAGS} SOURCES ${P_SOURCES} DEPENDS ${P_DEPENDS})
  add_custom_command(OUTPUT ${path}
    COMMAND ${P_COMPILER} ${P_FLAGS} ${objs} ${P_LINK} -o ${path}
    DEPENDS ${objs} ${P_DEPENDS}
    COMMENT "Linking ${prog}"
    VERBATIM)
endfunction()

# krx_clang_objects(<out-var> COMPILER <clang++> [C_COMPILER <clang>] FLAGS ... [CXXFLAGS ...]
#                   SOURCES ... [DEPENDS ...])
# The objects of krx_add_clang_program, for a caller that links them itself.
function(krx_clang_objects out)
  cmake_parse_arguments(P "" "COMPILER;C_COMPILER" "FLAGS;CXXFLAGS;SOURCES;DEPENDS" ${ARGN})
  # Programs of one folder built with the same compilers and flags share their
  # objects: several fuzzers over one library compile it once.
  # A sanitizer's finding ends the program: a fuzz run that prints a report
  # and goes on would pass, and its test with it.
  if(P_FLAGS MATCHES "-fsanitize=")
    list(FILTER P_FLAGS EXCLUDE REGEX "^-fno-sanitize-recover=")
    list(APPEND P_FLAGS -fno-sanitize-recover=all)
  endif()
  string(MD5 flags_key "${P_COMPILER};${P_C_COMPILER};${P_FLAGS};${P_CXXFLAGS};${P_DEPENDS}")
  string(SUBSTRING ${flags_key} 0 12 flags_key)
  set(objdir ${CMAKE_CURRENT_BINARY_DIR}/clang-objs-${flags_key})
  set(objs)
  foreach(src ${P_SOURCES})
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" flat ${rel})
    set(obj ${objdir}/${flat}.o)
    list(APPEND objs ${obj})
    get_property(known DIRECTORY PROPERTY KRX_CLANG_OBJECTS)
    if(obj IN_LIST known)
      continue()
    endif()
    set_property(DIRECTORY APPEND PROPERTY KRX_CLANG_OBJECTS ${obj})
    if(src MATCHES "\\.c$")
      set(cc ${P_C_COMPILER})
      set(lang_flags)
    else()
      set(cc ${P_COMPILER})
      set(lang_flags ${P_CXXFLAGS})
    endif()
    add_custom_command(OUTPUT ${obj}
      COMMAND ${KRX_CCACHE_LAUNCHER} ${cc} ${P_FLAGS} ${lang_flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} ${P_DEPENDS}
      DEPFILE ${obj}.d
      COMMENT "Compiling ${rel} with clang"
      VERBATIM
      COMMAND_EXPAND_LISTS)
  endforeach()
  file(MAKE_DIRECTORY ${objdir})
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

# krx_add_fuzz_target(<name> SOURCES ... [USES <target>...] [INCLUDES ...] [DEFINES ...]
#                     [FLAGS ...] [LIBS ...] [OVERRIDE] [HELD_BY <target>...] SEEDS <dir> [SEED_DEPENDS ...]
#                     [DICT <file>] [SECONDS <n>] [LABELS ...] [ARGS ...] [ENV NAME=value ...])
# A libFuzzer program, tests/<name>, and its bounded run as the test <name>
# (labels fuzz and LABELS). SOURCES, the harness and the parser's own files,
# are compiled by clang with the address and undefined sanitizers (and FLAGS,
# e.g. -fPIC for Qt's headers); USES gives
# the include folders and definitions of those targets to that compile. The
# program then links LIBS, the project's own build of everything else, as any
# program does (clang links it, with the sanitizers' runtimes). OVERRIDE: a
# source of SOURCES is also inside a static library of LIBS (the unity batches
# put it there beside files the harness needs), and the instrumented copy wins.
# In the sanitizer build (KRX_FUZZ_IN_SANITIZER_BUILD) the program is made by
# krx_sanitizer_fuzz_program instead; HELD_BY names libraries there that hold
# some of SOURCES without being linked in the normal build.
# The run keeps its corpus in the build folder and stops after SECONDS
# (KRX_FUZZ_SECONDS in CI); KRX_FUZZ_TIME in the environment overrides both
# (scripts/fuzz).
find_program(KRX_FUZZ_CLANGXX NAMES clang++-14 clang++)
find_program(KRX_FUZZ_CLANG NAMES clang-14 clang)

# krx_fuzz_build(<out>): whether this build makes the fuzz programs: the
# normal build with clang beside it (each program compiles its parsers once
# more, instrumented), or with KRX_FUZZ_IN_SANITIZER_BUILD the sanitizer build
# instead (krx_sanitizer_fuzz_program).
function(krx_fuzz_build out)
  set(yes FALSE)
  if(KRX_SANITIZE)
    if(KRX_FUZZ_IN_SANITIZER_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      set(yes TRUE)
    endif()
  elseif(KRX_FUZZ_CLANGXX AND KRX_FUZZ_CLANG AND NOT KRX_FUZZ_IN_SANITIZER_BUILD)
    set(yes TRUE)
  endif()
  set(${out} ${yes} PARENT_SCOPE)
endfunction()

# krx_sanitizer_fuzz_program(<name> SOURCES ... [LIBS ...] [USES ...] [HELD_BY ...]
#                            [INCLUDES ...] [DEFINES ...] [FLAGS ...] [DEPENDS <file>...])
# In the sanitizer build: the libFuzzer program tests/<name>. Of SOURCES (the
# harness and the parser's files) it compiles only those that no static or
# object library of LIBS, USES or HELD_BY holds, and links those libraries
# instead: the build compiles each of them once, with the sanitizers and the
# fuzzer's coverage. USES also gives its targets' include folders and
# definitions. DEPENDS: files the run needs (its seeds), made with the program.
function(krx_sanitizer_fuzz_program name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;USES;HELD_BY;INCLUDES;DEFINES;FLAGS;DEPENDS" ${ARGN})
  add_executable(${name})
  set(sources)
  foreach(src ${F_SOURCES})
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${src})
  endforeach()
  # The libraries' sources are known once every folder is added.
  set_target_properties(${name} PROPERTIES KRX_FUZZ_SOURCES "${sources}"
    KRX_FUZZ_HOLDERS "${F_LIBS};${F_USES};${F_HELD_BY}" UNITY_BUILD OFF LINKER_LANGUAGE CXX
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set_property(GLOBAL APPEND PROPERTY KRX_SANITIZER_FUZZ_PROGRAMS ${name})
  # A target imported in this folder alone is not found from the top folder,
  # where the shared parser objects are made: such a program keeps its own.
  foreach(lib ${F_LIBS} ${F_USES})
    if(TARGET ${lib})
      get_target_property(imported ${lib} IMPORTED)
      get_target_property(global ${lib} IMPORTED_GLOBAL)
      if(imported AND NOT global)
        set_target_properties(${name} PROPERTIES KRX_FUZZ_LOCAL ON)
      endif()
    endif()
  endforeach()
  target_include_directories(${name} PRIVATE ${F_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${F_DEFINES})
  target_compile_options(${name} PRIVATE ${F_FLAGS})
  foreach(use ${F_USES})
    target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${use},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:${use},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(F_DEPENDS)
    add_custom_target(${name}_corpus DEPENDS ${F_DEPENDS})
    add_dependencies(${name} ${name}_corpus)
  endif()
  set_property(GLOBAL APPEND PROPERTY KRX_TEST_LABELS fuzz)
  set_property(GLOBAL APPEND PROPERTY KRX_TESTS_LABELLED_fuzz ${name})
endfunction()

# The sources of a static or object library (absolute), with those of the
# object libraries it links.
function(krx_library_sources out lib)
  set(found)
  if(TARGET ${lib})
    get_target_property(imported ${lib} IMPORTED)
    get_target_property(type ${lib} TYPE)
    if(NOT imported AND type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
      get_target_property(dir ${lib} SOURCE_DIR)
      get_target_property(srcs ${lib} SOURCES)
      foreach(src ${srcs})
        if(NOT src MATCHES "\\$<")
          get_filename_component(src ${src} ABSOLUTE BASE_DIR ${dir})
          list(APPEND found ${src})
        endif()
      endforeach()
      get_target_property(links ${lib} LINK_LIBRARIES)
      foreach(link ${links})
        if(TARGET ${link})
          get_target_property(link_type ${link} TYPE)
          if(link_type STREQUAL "OBJECT_LIBRARY")
            krx_library_sources(more ${link})
            list(APPEND found ${more})
          endif()
        endif()
      endforeach()
    endif()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(krx_resolve_sanitizer_fuzz_sources)
  get_property(programs GLOBAL PROPERTY KRX_SANITIZER_FUZZ_PROGRAMS)
  foreach(name ${programs})
    get_target_property(sources ${name} KRX_FUZZ_SOURCES)
    get_target_property(holders ${name} KRX_FUZZ_HOLDERS)
    set(own ${sources})
    foreach(lib ${holders})
      krx_library_sources(held ${lib})
      set(used FALSE)
      foreach(src ${sources})
        if(src IN_LIST held)
          list(REMOVE_ITEM own ${src})
          set(used TRUE)
        endif()
      endforeach()
      if(used)
        target_link_libraries(${name} PRIVATE ${lib})
      endif()
    endforeach()
    # The parser files left (those of shared libraries, whose insides are
    # hidden) go to an object library that the programs with the same files
    # and flags share: the harness, the first source, stays the program's own.
    list(GET sources 0 harness)
    list(REMOVE_ITEM own ${harness})
    get_target_property(local ${name} KRX_FUZZ_LOCAL)
    if(local)
      target_sources(${name} PRIVATE ${own})
      set(own)
    endif()
    target_sources(${name} PRIVATE ${harness})
    if(own)
      set(props)
      foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_LIBRARIES)
        get_target_property(value ${name} ${prop})
        list(APPEND props "${value}")
      endforeach()
      string(MD5 key "${own};${props}")
      get_property(objs GLOBAL PROPERTY KRX_FUZZ_PARSERS_${key})
      if(NOT objs)
        set(objs ${name}_parsers)
        set_property(GLOBAL PROPERTY KRX_FUZZ_PARSERS_${key} ${objs})
        # Compiled as the program's own sources are, with what its libraries
        # give (linking them here would put them first on its link line).
        add_library(${objs} OBJECT ${own})
        set_target_properties(${objs} PROPERTIES UNITY_BUILD OFF)
        target_include_directories(${objs} PRIVATE $<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>)
        target_compile_definitions(${objs} PRIVATE $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
        target_compile_options(${objs} PRIVATE $<TARGET_PROPERTY:${name},COMPILE_OPTIONS>)
      endif()
      target_link_libraries(${name} PRIVATE ${objs})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL krx_resolve_sanitizer_fuzz_sources)

function(krx_add_fuzz_target name)
  cmake_parse_arguments(F "OVERRIDE" "SEEDS;DICT;SECONDS"
                        "SOURCES;USES;HELD_BY;INCLUDES;DEFINES;FLAGS;LIBS;SEED_DEPENDS;LABELS;ARGS;ENV" ${ARGN})
  krx_fuzz_build(here)
  if(NOT here)
    return()
  endif()
  if(KRX_SANITIZE)
    krx_sanitizer_fuzz_program(${name} SOURCES ${F_SOURCES} LIBS ${F_LIBS} USES ${F_USES} HELD_BY ${F_HELD_BY}
      INCLUDES ${F_INCLUDES} DEFINES ${F_DEFINES} FLAGS ${F_FLAGS})
  else()
    set(flags -g1 -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
              -fno-omit-frame-pointer -DNDEBUG ${F_FLAGS})
    foreach(dir ${F_INCLUDES})
      list(APPEND flags -I${dir})
    endforeach()
    foreach(def ${F_DEFINES})
      list(APPEND flags -D${def})
    endforeach()
    foreach(use ${F_USES})
      set(inc "$<TARGET_PROPERTY:${use},INTERFACE_INCLUDE_DIRECTORIES>")
      set(def "$<TARGET_PROPERTY:${use},INTERFACE_COMPILE_DEFINITIONS>")
      list(APPEND flags "$<$<BOOL:${inc}>:-I$<JOIN:${inc},$<SEMICOLON>-I>>" "$<$<BOOL:${def}>:-D$<JOIN:${def},$<SEMICOLON>-D>>")
    endforeach()
    krx_clang_objects(objs COMPILER ${KRX_FUZZ_CLANGXX} C_COMPILER ${KRX_FUZZ_CLANG}
                      FLAGS ${flags} CXXFLAGS -std=c++17 SOURCES ${F_SOURCES})
    add_executable(${name} ${objs})
    set_source_files_properties(${objs} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
    set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
      RULE_LAUNCH_LINK "${CMAKE_SOURCE_DIR}/cmake/krx-fuzz-link ${KRX_FUZZ_CLANGXX}")
    target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
    if(F_OVERRIDE)
      target_link_options(${name} PRIVATE -Wl,--allow-multiple-definition)
    endif()
  endif()
  if(F_SEED_DEPENDS)
    add_custom_target(${name}_corpus ALL DEPENDS ${F_SEED_DEPENDS})
    add_dependencies(${name} ${name}_corpus)
  endif()
  set(seconds ${F_SECONDS})
  if(NOT seconds)
    set(seconds 20)
  endif()
  krx_fuzz_seconds(seconds ${seconds})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/fuzz_work_${name})
  # The parsers log each refusal; the lines would cost more than the parsing
  # (libFuzzer keeps its own output and the sanitizers' reports).
  set(args -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 -close_fd_mask=3 ${F_ARGS}
      -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/fuzz_crash_${name}_)
  if(F_DICT)
    get_filename_component(dict ${F_DICT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND args -dict=${dict})
  endif()
  list(JOIN args " " args)
  set(env)
  foreach(pair ${F_ENV})
    string(APPEND env "'${pair}' ")
  endforeach()
  add_test(NAME ${name}
    COMMAND sh -c "mkdir -p '${work}' && exec env ${env}\"$0\" -max_total_time=\${KRX_FUZZ_TIME:-${seconds}} ${args} '${work}' '${F_SEEDS}'"
            $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS "fuzz;${F_LABELS}" TIMEOUT 120)
endfunction()
