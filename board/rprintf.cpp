// placeholder, replaced by the formatted output module
