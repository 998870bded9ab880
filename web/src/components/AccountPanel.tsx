// Sign-in with Google, the signed-in user (the page's store follows it) and sign-out. When the backend reports the
// session as expired ("auth:force-sign-out") the page signs the user out by itself. A connector's link from the browser
// that synced nothing because nobody was signed in is said here, next to "Sign in", whatever screen is shown.
import { useEffect, useReducer, useRef, useState } from "react";
import { commands, errorText, on, type AuthLogoutArgs, type ConnectorType } from "../bridge";
import { e2eLine } from "../e2e";
import { useFailureLine, useNativeEvent } from "../hooks";
import { useAccount } from "../nativeState";
import { authReducer, initialAuth } from "../state/auth";
import { CheckAgain } from "./CheckAgain";
import { callbackConnector, connectorNames, connectorTypes } from "../state/connectors";
import { ErrorLine } from "./ErrorLine";
import { SubscriptionLine } from "./Subscription";
import { failed } from "../state/failureText";

export function AccountPanel() {
  const [auth, dispatch] = useReducer(authReducer, initialAuth);
  const account = useAccount();
  // An expired session's user stays shown until the sign-out has ended.
  const shown = account.status?.user ?? null;
  const user = useRef(shown);
  user.current = shown;

  // A user who signs in, here or in the browser, puts away an earlier failure and the sign-out notice.
  const signedInId = shown && !account.status?.expired ? shown.userId : null;
  useEffect(() => {
    if (signedInId !== null) dispatch({ type: "loginSucceededEvent" });
  }, [signedInId]);

  // The failure to read or follow the account, until it is put away.
  const [listenFailed, setListenFailed] = useState<string | null>(null);
  const readFailed = account.readFailed ?? account.followFailed ?? listenFailed;
  const [readLine, setReadLine] = useFailureLine(
    readFailed === null ? null : failed("Could not find out who is signed in", readFailed),
  );
  const error = auth.error ?? readLine;

  // The connectors whose link came while nobody was signed in, until the link comes again signed in or the note is
  // put away.
  const [unsyncedLinks, setUnsyncedLinks] = useState<ConnectorType[]>([]);
  useNativeEvent(
    on.connectorSignInNeeded,
    (type) => {
      const known = connectorTypes.find((t) => t === type);
      if (!known) return;
      setUnsyncedLinks((l) => (l.includes(known) ? l : [...l, known]));
      e2eLine("connector-sign-in-needed", known);
    },
    setListenFailed,
  );
  useNativeEvent(
    on.deepLinkReceived,
    (url) => {
      const type = callbackConnector(url);
      if (type && signedInId !== null) setUnsyncedLinks((l) => l.filter((t) => t !== type));
    },
    setListenFailed,
  );
  const unsyncedNames = unsyncedLinks.map((t) => connectorNames[t]).join(" and ");

  useNativeEvent(on.loginError, (m) => dispatch({ type: "loginErrorEvent", message: m }), setListenFailed);
  useNativeEvent(on.forceSignOut, () => void signOut(true), setListenFailed);

  async function signIn() {
    dispatch({ type: "loginStarted" });
    try {
      const result = await commands.authGoogleLogin();
      dispatch({ type: "loginAnswered", result });
      if (result.success && result.user) account.set({ user: result.user, expired: false });
      if (result.success) e2eLine("signed-in", result.user?.email ?? "");
    } catch (e) {
      dispatch({ type: "loginFailed", error: errorText(e) });
    }
  }

  async function signOut(forced: boolean) {
    dispatch({ type: "logoutStarted", forced });
    // The session file is cleared only while it still holds the user this page shows. After an expired session
    // the backend is not asked: it would refuse the same token again.
    const args: AuthLogoutArgs = {};
    if (user.current) args.expected_user = user.current;
    if (forced) args.skip_backend = true;
    try {
      await commands.authLogout(args);
      account.set({ user: null, expired: false });
      dispatch({ type: "logoutDone", forced });
      e2eLine("signed-out", forced ? "forced" : "user");
    } catch (e) {
      dispatch({ type: "logoutFailed", error: errorText(e) });
    }
  }

  return (
    <section className="panel" aria-label="Account">
      <h2>Account</h2>
      {shown ? (
        <p id="auth-user" data-user-id={shown.userId}>
          {shown.avatar && <img className="avatar" src={shown.avatar} alt="" />}
          <span>{shown.name}</span> <span className="muted">{shown.email}</span>
        </p>
      ) : (
        <p id="auth-user" className="muted">
          Not signed in
        </p>
      )}
      {shown && <SubscriptionLine userId={shown.userId} />}
      {shown ? (
        <button type="button" id="auth-sign-out" disabled={auth.signingOut} onClick={() => void signOut(false)}>
          {auth.signingOut ? "Signing out…" : "Sign out"}
        </button>
      ) : (
        <button type="button" id="auth-sign-in" disabled={auth.signingIn} onClick={() => void signIn()}>
          {auth.signingIn ? "Waiting for the browser…" : "Sign in with Google"}
        </button>
      )}
      <CheckAgain id="auth-check-again" reading={account} />
      {unsyncedLinks.length > 0 && (
        <p id="auth-unsynced-link" className="notice" role="status">
          {signedInId === null
            ? `The browser sent a ${unsyncedNames} connection while you were signed out, so nothing was synced: sign in, then open the link again.`
            : `Signed in: open the ${unsyncedNames} link from the browser again, or press Sync again in Settings, under Connectors.`}{" "}
          <button type="button" className="link" aria-label="Dismiss" onClick={() => setUnsyncedLinks([])}>
            ×
          </button>
        </p>
      )}
      {auth.notice && (
        <p id="auth-notice" className="notice">
          {auth.notice}
        </p>
      )}
      <ErrorLine
        id="auth-error"
        failure={error}
        onDismiss={() => {
          dispatch({ type: "errorDismissed" });
          setReadLine(null);
        }}
      />
    </section>
  );
}
