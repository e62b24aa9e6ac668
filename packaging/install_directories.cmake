# Run by `cmake --install` and by cpack before any file is installed: makes every missing
# directory on the way to the install destinations with mode 0755. CMake's own mkdir follows
# the umask, so under umask 077 the program would land in directories no other user can enter.
# Directories that exist already are left as they are. Expects klevarin_install_dirs.
foreach(klevarin_dir IN LISTS klevarin_install_dirs)
  if(NOT IS_ABSOLUTE "${klevarin_dir}")
    set(klevarin_dir "${CMAKE_INSTALL_PREFIX}/${klevarin_dir}")
  endif()
  string(REPLACE "/" ";" klevarin_parts "${klevarin_dir}")
  set(klevarin_path "$ENV{DESTDIR}")
  foreach(klevarin_part IN LISTS klevarin_parts)
    if(klevarin_part STREQUAL "")
      continue()
    endif()
    string(APPEND klevarin_path "/${klevarin_part}")
    if(NOT IS_DIRECTORY "${klevarin_path}")
      file(MAKE_DIRECTORY "${klevarin_path}")
      file(CHMOD "${klevarin_path}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endforeach()
