# What vobo-sim's consoles share (idle watch, status text, escape commands),
# no terminal: the board tests and the console fuzzer drive it too, also in
# the fuzz build, which has no tools/.
add_library(vobo_sim_console STATIC ${CMAKE_CURRENT_LIST_DIR}/console.cpp)
target_link_libraries(vobo_sim_console PUBLIC vobo_sim)
