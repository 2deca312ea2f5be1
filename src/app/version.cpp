namespace zarn {}
