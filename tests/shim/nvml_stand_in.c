/* A stand-in for NVIDIA's management library with the three calls the
 * performance sampler uses: its first initialisation fails, later ones
 * work; device 0 reports 57 percent. */
static int nvml_stand_in_inits;
static int nvml_stand_in_device;

int nvmlInit_v2(void) { return nvml_stand_in_inits++ == 0 ? 1 : 0; }

int nvmlDeviceGetHandleByIndex_v2(unsigned index, void **device) {
  if (index != 0) return 2;
  *device = &nvml_stand_in_device;
  return 0;
}

int nvmlDeviceGetUtilizationRates(void *device, unsigned *rates) {
  if (device != &nvml_stand_in_device) return 3;
  rates[0] = 57;
  rates[1] = 12;
  return 0;
}
