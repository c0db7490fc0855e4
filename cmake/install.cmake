# Runs at install time (cmake --install), where CMAKE_INSTALL_PREFIX is the
# prefix of this install (--prefix included) and DESTDIR may stage it.
# Expects VIDARO_SOURCE_DIR, VIDARO_BINARY_DIR and the three system directories.
set(app_dir "${CMAKE_INSTALL_PREFIX}")
if(app_dir MATCHES "[ \t\n]")
  message(FATAL_ERROR "The application directory '${app_dir}' holds a blank, which the unit cannot name")
endif()
set(staged "$ENV{DESTDIR}")

# A directory given relative is taken inside the prefix. file(INSTALL) puts
# DESTDIR in front of it by itself.
function(vidaro_system_dir out dir)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

# The site owns its configuration and scripts once installed: an install
# over them keeps them.
foreach(pair "config/vidaro.conf|vidaro.conf|644"
             "packaging/sbcrestart.bat|sbcrestart.bat|755"
             "packaging/sbcupdate.bat|sbcupdate.bat|755")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 name)
  list(GET pair 2 mode)
  if(EXISTS "${staged}${app_dir}/${name}")
    message(STATUS "Keeping: ${staged}${app_dir}/${name}")
  else()
    if(mode STREQUAL "755")
      set(permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    file(INSTALL "${VIDARO_SOURCE_DIR}/${source}" DESTINATION "${app_dir}" PERMISSIONS ${permissions})
  endif()
endforeach()

# The unit, the user and the directory's owner name the application
# directory of this install.
set(generated "${VIDARO_BINARY_DIR}/vidaro-install")
file(MAKE_DIRECTORY "${generated}")
foreach(item "vidaro.service|${VIDARO_SYSTEMD_UNIT_DIR}|vidaro.service"
             "vidaro.sysusers|${VIDARO_SYSUSERS_DIR}|vidaro.conf"
             "vidaro.tmpfiles|${VIDARO_TMPFILES_DIR}|vidaro.conf")
  string(REPLACE "|" ";" item "${item}")
  list(GET item 0 source)
  list(GET item 1 dir)
  list(GET item 2 name)
  file(READ "${VIDARO_SOURCE_DIR}/packaging/${source}" text)
  string(REPLACE "/opt/vidaro" "${app_dir}" text "${text}")
  string(REPLACE "@APP_DIR@" "${app_dir}" text "${text}")
  file(WRITE "${generated}/${name}" "${text}")
  vidaro_system_dir(target "${dir}")
  file(INSTALL "${generated}/${name}" DESTINATION "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

# A real install (not staged) creates the user and hands it the directory;
# a package does that in its own scripts.
if(staged STREQUAL "")
  find_program(sysusers systemd-sysusers)
  find_program(tmpfiles systemd-tmpfiles)
  if(sysusers AND tmpfiles)
    vidaro_system_dir(sysusers_dir "${VIDARO_SYSUSERS_DIR}")
    vidaro_system_dir(tmpfiles_dir "${VIDARO_TMPFILES_DIR}")
    execute_process(COMMAND "${sysusers}" "${sysusers_dir}/vidaro.conf" RESULT_VARIABLE rc1)
    execute_process(COMMAND "${tmpfiles}" --create "${tmpfiles_dir}/vidaro.conf" RESULT_VARIABLE rc2)
    if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
      message(WARNING "Could not create the user vidaro or give it ${app_dir}: run systemd-sysusers and "
                      "systemd-tmpfiles --create as root")
    endif()
  else()
    message(WARNING "No systemd-sysusers/systemd-tmpfiles: create the user vidaro and give it ${app_dir} by hand")
  endif()
endif()
