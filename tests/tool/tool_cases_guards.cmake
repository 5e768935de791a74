# Cases of what recover refuses to do: included by tool_cases.cmake.

# recover writes OUT and OUT.bak, and never over the damaged file or its
# copy, whatever name leads to them and whatever --force says: each run is
# refused and both files keep their bytes.
function(case_recover_refusals)
  make_sample()
  helper(poke s.dat -1)
  digest_of(s.dat main)
  digest_of(s.dat.bak copy)
  foreach(force "" "--force")
    # OUT names the damaged file by another name; OUT is its copy.
    foreach(pair "./s.dat;s.dat" "s.dat.bak;s.dat.bak")
      list(GET pair 0 out)
      list(GET pair 1 named)
      taskhist(2 recover ${force} s.dat ${out})
      expect_one_error_line("${out}: would overwrite ${named}, which recover only reads")
      expect_digest(s.dat ${main} "recover ${force} s.dat ${out} wrote over s.dat")
      expect_digest(s.dat.bak ${copy} "recover ${force} s.dat ${out} wrote over s.dat.bak")
    endforeach()
  endforeach()
endfunction()

# recover --from-copy puts the copy in the place of a file that loads in
# part only when the copy loads whole, as init would take it: a copy that
# loads in part too is refused and both files stay as they are.
function(case_restore_in_part)
  make_sample()
  poke_block(s.dat 1 23)      # the kind digit of "downloading": loads in part
  poke_block(s.dat.bak 3 23)  # that of "mixed" in the copy: in part too
  taskhist(1 stat s.dat)
  expect_has("${OUT}" ", format 02.05, loads in part\n")
  expect_has("${OUT}" "copy:     s.dat.bak: ")
  expect_lacks("${OUT}" ", format 02.05, loads\n")
  digest_of(s.dat main)
  digest_of(s.dat.bak copy)
  taskhist(1 recover --from-copy s.dat)
  expect_one_error_line("s.dat.bak: loads only in part too; nothing to restore from")
  expect_digest(s.dat ${main} "s.dat was replaced by a copy that loads in part")
  expect_digest(s.dat.bak ${copy} "the copy changed")
  expect_file_exists(s.dat.damaged NO)
  # With the copy whole again, the same file is restored from it.
  file(COPY_FILE ${WORK}/orig.dat ${WORK}/s.dat.bak)
  taskhist(0 recover --from-copy s.dat)
  helper(same orig.dat s.dat)
endfunction()
