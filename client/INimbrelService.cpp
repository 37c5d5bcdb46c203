// INimbrelService: to be written.
