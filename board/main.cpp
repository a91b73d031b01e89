// placeholder, replaced by the firmware's main module
