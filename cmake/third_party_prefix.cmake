# Finds the folder of the static third-party libraries that
# scripts/third_party.sh built for a target: MORVENA_THIRD_PARTY_PREFIX when
# set, else the newest build in the script's cache. Stops the configure step
# with a message naming the script when the folder is missing, unfinished or
# built for another target. Used by static_third_party.cmake and, for arm64,
# by the toolchain file, which takes the target's C library from it.

# morvena_third_party_prefix(OUT ARCH): OUT is set to the folder's real path
# (a rebuild moves the cache's pointer; the real path names the versions
# linked). ARCH is the script's name for the target: empty for x86-64, whose
# builds carry no "arch" file, or arm64.
function(morvena_third_party_prefix out arch)
  set(option "")
  if(NOT arch STREQUAL "")
    set(option " --arch ${arch}")
  endif()
  set(prefix "${MORVENA_THIRD_PARTY_PREFIX}")
  if(prefix STREQUAL "")
    # The script's cache, as it chooses it, and its pointer to the newest
    # build.
    if(DEFINED ENV{MORVENA_THIRD_PARTY_CACHE})
      set(cache "$ENV{MORVENA_THIRD_PARTY_CACHE}")
    elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
      set(cache "$ENV{XDG_CACHE_HOME}/morvena-launcher/third-party")
    else()
      set(cache "$ENV{HOME}/.cache/morvena-launcher/third-party")
    endif()
    if(arch STREQUAL "")
      set(prefix "${cache}/current")
    else()
      set(prefix "${cache}/${arch}/current")
    endif()
  endif()
  if(NOT EXISTS "${prefix}/.complete")
    message(FATAL_ERROR
      "static third-party libraries not found at ${prefix}; run "
      "scripts/third_party.sh${option} (as root) and configure again, or "
      "set MORVENA_THIRD_PARTY_PREFIX to the folder it prints")
  endif()
  set(built_for "")
  if(EXISTS "${prefix}/arch")
    file(STRINGS "${prefix}/arch" built_for LIMIT_COUNT 1)
  endif()
  if(NOT built_for STREQUAL arch)
    message(FATAL_ERROR
      "${prefix} holds the libraries for another target than this build's "
      "(${CMAKE_SYSTEM_PROCESSOR}); run scripts/third_party.sh${option} and "
      "set MORVENA_THIRD_PARTY_PREFIX to the folder it prints")
  endif()
  get_filename_component(prefix "${prefix}" REALPATH)
  set(${out} "${prefix}" PARENT_SCOPE)
endfunction()
