# Run by cpack between staging and packing (CPACK_PRE_BUILD_SCRIPTS): cpack makes the staging
# usr/ itself, with the umask's mode, so every directory in the package is set to 0755 here.
file(GLOB_RECURSE klevarin_entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(klevarin_entry IN LISTS klevarin_entries)
  if(IS_DIRECTORY "${klevarin_entry}" AND NOT IS_SYMLINK "${klevarin_entry}")
    file(CHMOD "${klevarin_entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
