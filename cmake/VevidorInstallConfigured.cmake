# Install-time part of the layout: the systemd unit and the example main settings, filled in
# with the folders of this install; the modules stripped when the install strips, and the
# manifest of the installed gate and modules (VEVIDOR_SOURCE_DIR, VEVIDOR_RESOURCE_CHECK and
# VEVIDOR_STRIP are set by the caller).
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/")
    set(VEVIDOR_STATE_DIR /var/lib/vevidor)
    set(VEVIDOR_LOG_DIR /var/log/vevidor)
else()
    set(VEVIDOR_STATE_DIR "${prefix}/var/lib/vevidor")
    set(VEVIDOR_LOG_DIR "${prefix}/var/log/vevidor")
endif()
set(VEVIDOR_GATE_DIR "${prefix}/lib/vevidor")
set(root "$ENV{DESTDIR}${prefix}")
foreach(pair "deploy/vevidor.service.in|lib/systemd/system/vevidor.service"
             "deploy/example/Config/Config.ini|share/vevidor/example/Config/Config.ini")
    string(REPLACE "|" ";" parts "${pair}")
    list(GET parts 0 from)
    list(GET parts 1 to)
    message(STATUS "Installing: ${root}/${to}")
    configure_file("${VEVIDOR_SOURCE_DIR}/${from}" "${root}/${to}" @ONLY)
endforeach()

set(gate_dir "${root}/lib/vevidor")
file(GLOB modules "${gate_dir}/*.so" "${gate_dir}/status/*.so")
if(CMAKE_INSTALL_DO_STRIP AND VEVIDOR_STRIP)
    foreach(module IN LISTS modules)
        execute_process(COMMAND "${VEVIDOR_STRIP}" --strip-unneeded "${module}"
            RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "strip ${module} failed")
        endif()
    endforeach()
endif()
file(GLOB covered "${gate_dir}/*.so")
message(STATUS "Installing: ${gate_dir}/ResourceManifest.txt")
execute_process(COMMAND "${VEVIDOR_RESOURCE_CHECK}" --write-manifest
    "${gate_dir}/ResourceManifest.txt" "${gate_dir}/vevidor" ${covered} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "writing ${gate_dir}/ResourceManifest.txt failed")
endif()
