# Fails when a module includes a header of a module it does not link, directly or through the
# modules it links, or when the links run in a circle: the order in which the modules are linked is
# the only order in which their headers may be used.
#
# Run with cmake -P and:
#   SOURCE_DIR  the directory holding one directory per module
#   MODULES     "name:dep,dep|name:dep|..." (the sockward_ modules each one links)
#   STAMP       the file written once every include is allowed

cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" entries "${MODULES}")
set(modules "")
foreach(entry IN LISTS entries)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  list(LENGTH parts count)
  set(links_${name} "")
  if(count GREATER 1)
    list(GET parts 1 deps)
    string(REPLACE "," ";" links_${name} "${deps}")
  endif()
  list(APPEND modules ${name})
endforeach()

# Everything each module reaches through its links.
foreach(name IN LISTS modules)
  set(reach "")
  set(pending ${links_${name}})
  while(pending)
    list(POP_FRONT pending next)
    if(NOT next IN_LIST reach)
      list(APPEND reach ${next})
      list(APPEND pending ${links_${next}})
    endif()
  endwhile()
  set(reach_${name} ${reach})
endforeach()

set(problems "")
foreach(name IN LISTS modules)
  if(name IN_LIST reach_${name})
    list(JOIN reach_${name} " " reached)
    string(APPEND problems "\n  module ${name} links itself through its links (it reaches: ${reached})")
  endif()
  file(GLOB files ${SOURCE_DIR}/${name}/*.hpp ${SOURCE_DIR}/${name}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^/\"]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^/\"]+)/([^\"]*)\".*" "\\1;\\2" target "${line}")
      list(GET target 0 included)
      if(included STREQUAL name OR included IN_LIST reach_${name} OR NOT included IN_LIST modules)
        continue()
      endif()
      file(RELATIVE_PATH shown ${SOURCE_DIR}/.. ${file})
      list(JOIN reach_${name} " " reached)
      if(NOT reached)
        set(reached "no other module")
      endif()
      string(APPEND problems
        "\n  ${shown} includes \"${included}/...\", but module ${name} does not link sockward_${included}"
        " (it reaches: ${reached})")
    endforeach()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "The modules' includes do not follow their links:${problems}\n"
    "Include only headers of the modules below this one, or change the links in CMakeLists.txt.")
endif()
file(TOUCH ${STAMP})
