// Where the interface keeps the desktop sign-in session: one key per project of the account service.
export const SESSION_STORAGE_KEYS = Object.freeze({
  production: 'quorv-desktop-auth-qorvproductionauthsv',
  staging: 'quorv-desktop-auth-qorvstagingauthsvcxy',
});
