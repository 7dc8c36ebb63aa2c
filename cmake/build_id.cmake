# Writes the build id that every version resource carries into OUTPUT (a header of one #define), at every
# build and at configure time: the commit of the source tree ("1a2b3c4d5e6f"), with "-modified" when tracked
# files differ from it, or "local" for a tree that is no git checkout of its own (a copy of the sources).
# The file is rewritten only when the id changes, so an unchanged id rebuilds nothing.
# The product version string beside it is VERSION with the build id as its build metadata ("1.0.0+1a2b...").
#   cmake -DSOURCE_DIR=... -DVERSION=1.2.3 -DOUTPUT=.../build_id.h -P cmake/build_id.cmake
set(id local)
find_program(ZOVCP_GIT git)
if(ZOVCP_GIT)
  execute_process(COMMAND ${ZOVCP_GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  RESULT_VARIABLE top_failed OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  # A copy of the sources inside another checkout (the upgrade tests' next release) is no commit of its own.
  get_filename_component(top "${top}" REALPATH)
  get_filename_component(source "${SOURCE_DIR}" REALPATH)
  if(NOT top_failed AND top STREQUAL source)
    execute_process(COMMAND ${ZOVCP_GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                    RESULT_VARIABLE failed OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT failed AND commit MATCHES "^[0-9a-f]+$")
      set(id ${commit})
      execute_process(COMMAND ${ZOVCP_GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                      OUTPUT_VARIABLE changes ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT changes STREQUAL "")
        set(id ${commit}-modified)
      endif()
    endif()
  endif()
endif()
file(WRITE ${OUTPUT}.new "// Written by cmake/build_id.cmake at build time: the build id of this tree.\n"
     "#define ZOVCP_BUILD_ID \"${id}\"\n#define ZOVCP_PRODUCT_VERSION \"${VERSION}+${id}\"\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
