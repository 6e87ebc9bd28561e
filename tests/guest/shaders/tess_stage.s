// The local (vertex-before-hull) program of the tessellated refusal case:
// it does nothing.
  s_endpgm
