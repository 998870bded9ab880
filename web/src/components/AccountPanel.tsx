// Sign-in with Google, the signed-in user and sign-out; follows the "auth:*" events. When the backend reports the
// session as expired ("auth:force-sign-out") the page signs the user out by itself.
import { useEffect, useReducer, useRef } from "react";
import { commands, errorText, on, type AuthLogoutArgs } from "../bridge";
import { e2eLine } from "../e2e";
import { useNativeEvent } from "../hooks";
import { authReducer, initialAuth } from "../state/auth";
import { ErrorLine } from "./ErrorLine";
import { SubscriptionLine } from "./Subscription";

export function AccountPanel() {
  const [auth, dispatch] = useReducer(authReducer, initialAuth);
  const user = useRef(auth.user);
  user.current = auth.user;

  useEffect(() => {
    let gone = false;
    commands.authGetUser().then(
      (u) => !gone && dispatch({ type: "userLoaded", user: u ?? null }),
      (e: unknown) => !gone && dispatch({ type: "userLoadFailed", error: errorText(e) }),
    );
    return () => {
      gone = true;
    };
  }, []);

  const listenFailed = (e: string) => dispatch({ type: "userLoadFailed", error: e });
  useNativeEvent(on.loginSuccess, (u) => dispatch({ type: "loginSucceededEvent", user: u }), listenFailed);
  useNativeEvent(on.loginError, (m) => dispatch({ type: "loginErrorEvent", message: m }), listenFailed);
  useNativeEvent(on.forceSignOut, () => void signOut(true), listenFailed);

  async function signIn() {
    dispatch({ type: "loginStarted" });
    try {
      const result = await commands.authGoogleLogin();
      dispatch({ type: "loginAnswered", result });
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
      dispatch({ type: "logoutDone", forced });
      e2eLine("signed-out", forced ? "forced" : "user");
    } catch (e) {
      dispatch({ type: "logoutFailed", error: errorText(e) });
    }
  }

  return (
    <section className="panel" aria-label="Account">
      <h2>Account</h2>
      {auth.user ? (
        <p id="auth-user" data-user-id={auth.user.userId}>
          {auth.user.avatar && <img className="avatar" src={auth.user.avatar} alt="" />}
          <span>{auth.user.name}</span> <span className="muted">{auth.user.email}</span>
        </p>
      ) : (
        <p id="auth-user" className="muted">
          Not signed in
        </p>
      )}
      {auth.user && <SubscriptionLine userId={auth.user.userId} />}
      {auth.user ? (
        <button type="button" id="auth-sign-out" disabled={auth.signingOut} onClick={() => void signOut(false)}>
          {auth.signingOut ? "Signing out…" : "Sign out"}
        </button>
      ) : (
        <button type="button" id="auth-sign-in" disabled={auth.signingIn} onClick={() => void signIn()}>
          {auth.signingIn ? "Waiting for the browser…" : "Sign in with Google"}
        </button>
      )}
      {auth.notice && (
        <p id="auth-notice" className="notice">
          {auth.notice}
        </p>
      )}
      <ErrorLine id="auth-error" text={auth.error} onDismiss={() => dispatch({ type: "errorDismissed" })} />
    </section>
  );
}
