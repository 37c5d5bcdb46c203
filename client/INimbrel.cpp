// INimbrel: to be written.
