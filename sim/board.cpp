// placeholder, replaced by the board model
