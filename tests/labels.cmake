# Labels that say what a test needs beyond an ordinary user's build, so that a build where the
# need cannot be met leaves the test out (`ctest -LE 'root|mount|editor|wine'`) rather than
# seeing it skipped:
#   root    the superuser: files given to other users, runs as them, writes to /
#   mount   file systems mounted from images, and a tracer of the program (ptrace)
#   editor  Vim, Neovim or Emacs installed, or Node with the npm registry in reach
#   wine    a Windows build of mivo run under Wine (MIVO_WINDOWS_FAULT_PROGRAM and the like)
#   xattr   extended attributes and ACLs set on files in the build folder, which a build sandbox
#           may refuse (Nix's refuses every setxattr)
#   slow    minutes rather than seconds: every call failed in turn, every power-cut state
# CTest reads this file after the lists of the discovered GoogleTest tests.
set(mivo_needs
  "root mount slow" "^FileSystems/"
  "root" "^SafeOutput\\.(LinksAreFollowed|OwnerIsKept)$"
  "root" "^SharedFolder\\.PlantedLinksAndFilesAreRefused$"
  "root slow" "^Runs/FaultInjection\\..*/(GroupShared|SharedFolderLink)"
  "slow xattr" "^Runs/FaultInjection\\..*/AclOutput"
  "xattr" "^Identity\\.EverythingButTheTextIsKept$|^OldKernel\\."
  "slow" "^Runs/FaultInjection\\."
  "wine" "^Runs/WindowsFaults\\.|^HeldOpen\\.")
foreach(test IN LISTS mivo_tests_TESTS mivo_fault_tests_TESTS)
  set(labels "")
  set(rules ${mivo_needs})
  while(rules)
    list(POP_FRONT rules needs pattern)
    if(test MATCHES "${pattern}")
      string(REPLACE " " ";" needs "${needs}")
      list(APPEND labels ${needs})
      break()
    endif()
  endwhile()
  if(labels)
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
  endif()
endforeach()
