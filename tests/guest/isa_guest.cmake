# A guest running every kind of rewritable instruction, and rewrite tables
# for its image made by mkboot (included by this folder's CMakeLists.txt):
#   isa.kxisa        4-byte sites take their next instruction along where it can move
#   isa_traps.kxisa  every 4-byte site a breakpoint
#   isa_mode3.kxisa  site 0 marked as one the rewrite cannot emulate
# and a guest that faults in a rewritten site, with its table isa_crash.kxisa.
tovi_guest_image(isa SOURCES isa.c)
tovi_guest_image(isa_crash SOURCES isa_crash.c)
set(isa_tables)
foreach(variant "isa;isa" "isa;isa_traps;--breakpoints" "isa;isa_mode3;--mode;0=3"
        "isa_crash;isa_crash")
  list(POP_FRONT variant image table)
  set(out ${TOVI_GUEST_DIR}/${table}.kxisa)
  add_custom_command(OUTPUT ${out}
    COMMAND ${TOVI_PYTHON} ${TOVI_MKBOOT} isa -o ${out} --image ${TOVI_GUEST_DIR}/${image}.bin
            ${variant} ${TOVI_GUEST_DIR}/${image}.so
    DEPENDS ${TOVI_MKBOOT} ${TOVI_GUEST_DIR}/${image}.bin ${TOVI_GUEST_DIR}/${image}.so
    COMMENT "Guest: rewrite table ${table}.kxisa" VERBATIM)
  list(APPEND isa_tables ${out})
endforeach()
add_custom_target(guest_isa_tables ALL DEPENDS ${isa_tables})
# Booted by isa_guest_test.cpp, in guest_programs_test.
list(APPEND guest_program_targets guest_isa guest_isa_crash guest_isa_tables)
