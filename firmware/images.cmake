# The example images, once, in the order the tour, the pictures and the README's guides show them.
# firmware/CMakeLists.txt builds each (and fails when one has no target or an examples/ folder is not
# listed); the picture targets are made from this list; `make help` prints it; every other table of
# images (the tour, the boot and fast-forward tests, the README's guides) is checked against it by
# tests/image_tables.cmake. One name a line.
set(F4KIT_EXAMPLE_IMAGES
  pushlight
  lineecho
  greeter
  dicethrow
  pulsebank
  wavetable
  levelset
  dimmer
  blinker
  monovolt
  dualvolt
  )
