# Run at install time (cmake -P), when the final prefix is known: the prefix
# given to `cmake --install --prefix` may differ from the configured one.
#   RX_PC_TEMPLATE, RX_PC_OUTPUT, RX_PREFIX, RX_LIBDIR, RX_INCLUDEDIR, PROJECT_VERSION
set(RX_PC_PREFIX "${RX_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${RX_${kind}}")
    set(RX_PC_${kind} "${RX_${kind}}")
  else()
    set(RX_PC_${kind} "\${prefix}/${RX_${kind}}")
  endif()
endforeach()
configure_file("${RX_PC_TEMPLATE}" "${RX_PC_OUTPUT}" @ONLY)
