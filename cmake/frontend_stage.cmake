cmake_minimum_required(VERSION 3.25)
# Copies the committed front-end files listed in LIST from SOURCE to DEST and removes
# staged files that are no longer listed. Unchanged files keep their time stamps, so
# whatever embeds the folder is not rebuilt for nothing.
file(STRINGS ${LIST} wanted)
foreach(rel ${wanted})
  if(EXISTS ${SOURCE}/${rel})
    get_filename_component(dir ${DEST}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(COPY_FILE ${SOURCE}/${rel} ${DEST}/${rel} ONLY_IF_DIFFERENT)
  endif()
endforeach()
file(GLOB_RECURSE present RELATIVE ${DEST} ${DEST}/*)
foreach(rel ${present})
  if(NOT rel IN_LIST wanted)
    file(REMOVE ${DEST}/${rel})
  endif()
endforeach()
