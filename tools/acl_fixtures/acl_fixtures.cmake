# Build-time fixtures of velbo's rule lists and GeoIP database, with Debian's
# python3 (python3-cryptography) and perl (libmaxmind-db-writer-perl).
set(VELBO_ACL_FIXTURE_TOOLS ${CMAKE_CURRENT_LIST_DIR})

# velbo_acl_list_fixture(<output> <plain rule text>): the encrypted list file,
# its password the output's file name.
function(velbo_acl_list_fixture out input)
  add_custom_command(OUTPUT ${out}
    COMMAND /usr/bin/python3 ${VELBO_ACL_FIXTURE_TOOLS}/make_acl_list.py ${out} --input ${input}
    DEPENDS ${input} ${VELBO_ACL_FIXTURE_TOOLS}/make_acl_list.py
    VERBATIM)
endfunction()

# velbo_mmdb_fixture(<output> <networks> [-4] [KEY=TYPE...]): see make_mmdb.pl.
function(velbo_mmdb_fixture out networks)
  set(flags ${ARGN})
  list(FILTER flags INCLUDE REGEX "^-")
  set(types ${ARGN})
  list(FILTER types EXCLUDE REGEX "^-")
  add_custom_command(OUTPUT ${out}
    COMMAND /usr/bin/perl ${VELBO_ACL_FIXTURE_TOOLS}/make_mmdb.pl ${flags} ${out} ${networks} ${types}
    DEPENDS ${networks} ${VELBO_ACL_FIXTURE_TOOLS}/make_mmdb.pl
    VERBATIM)
endfunction()
