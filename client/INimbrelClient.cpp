// INimbrelClient: to be written.
