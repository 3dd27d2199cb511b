# The sources of the core library, listed once for the main build and the
# fuzz build (which compiles them again, instrumented).
#   dqx_core_sources(<variable> <source root>)
function(dqx_core_sources out root)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${root}/platform/*.cpp
    ${root}/host/*.cpp
    ${root}/unit/*.cpp
    ${root}/buffers/*.cpp
    ${root}/convolution/*.cpp
    ${root}/filters/*.cpp
    ${root}/modules/*.cpp)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
