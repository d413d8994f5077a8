int apNbPlaceholder = 0;
