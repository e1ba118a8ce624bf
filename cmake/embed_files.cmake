# Writes a C++ source that holds each of FILES as a byte array, looked up by file
# name through one function. Parameters (all -D):
#   OUT        the source to write (replaced only once complete)
#   FILES      the files to embed (a list)
#   NAMESPACE  the C++ namespace of the lookup function, e.g. cv::assets
#   FUNCTION   its name: std::string_view FUNCTION(std::string_view name), empty
#              when no file has that name
#   ORIGIN     where the files come from, for the generated file's header comment
foreach(P OUT NAMESPACE FUNCTION ORIGIN)
  if(NOT DEFINED ${P})
    message(FATAL_ERROR "embed_files.cmake needs -D${P}=...")
  endif()
endforeach()
file(WRITE ${OUT}.tmp "// Generated from ${ORIGIN}; do not edit.\n#include <cstddef>\n#include <string_view>\nnamespace ${NAMESPACE} {\nnamespace {\n")
set(TABLE "")
set(I 0)
foreach(F ${FILES})
  get_filename_component(NAME ${F} NAME)
  file(READ ${F} HEX HEX)
  string(LENGTH "${HEX}" HEXLEN)
  math(EXPR LEN "${HEXLEN} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," BYTES "${HEX}")
  file(APPEND ${OUT}.tmp "const unsigned char f${I}[] = {${BYTES}0};\n")
  string(APPEND TABLE "  {\"${NAME}\", std::string_view(reinterpret_cast<const char*>(f${I}), ${LEN})},\n")
  math(EXPR I "${I} + 1")
endforeach()
file(APPEND ${OUT}.tmp "struct Entry { std::string_view name; std::string_view data; };\nconst Entry table[] = {\n${TABLE}  {\"\", {}}};\n}  // namespace\n")
file(APPEND ${OUT}.tmp "std::string_view ${FUNCTION}(std::string_view name) {\n  for (const auto& e : table) if (!e.name.empty() && e.name == name) return e.data;\n  return {};\n}\n}  // namespace ${NAMESPACE}\n")
file(RENAME ${OUT}.tmp ${OUT})
