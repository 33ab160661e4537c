"""Python access to Torva, Merix and Cassel biosignal amplifiers."""
