# Cleans the copied neural upscaler for installing (cmake -P, with FILE and
# STRIP set): the published build carries a RUNPATH into its build machine's
# home folder (/home/runner/...), where whoever could create that folder would
# have their libraries loaded into the program, and its symbol tables. Both
# go; the code is left as it is.
if(NOT DEFINED FILE OR NOT EXISTS "${FILE}")
    message(FATAL_ERROR "clean_neural_program: no FILE")
endif()
file(RPATH_REMOVE FILE "${FILE}")
if(STRIP)
    execute_process(COMMAND "${STRIP}" --strip-unneeded --remove-section=.comment
        --remove-section=.note "${FILE}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "clean_neural_program: ${STRIP} failed on ${FILE}")
    endif()
endif()
