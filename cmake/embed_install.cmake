# Writes a C++ source that holds the install directory's files (the in-VM install
# script and the VM definition template) as byte arrays, looked up by file name
# through embedded_install_file().
file(WRITE ${OUT}.tmp "// Generated from install/; do not edit.\n#include <string_view>\nnamespace cv::install_files {\nnamespace {\n")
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
file(APPEND ${OUT}.tmp "std::string_view embedded_install_file(std::string_view name) {\n  for (const auto& e : table) if (!e.name.empty() && e.name == name) return e.data;\n  return {};\n}\n}  // namespace cv::install_files\n")
file(RENAME ${OUT}.tmp ${OUT})
