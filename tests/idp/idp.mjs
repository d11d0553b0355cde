// An OpenID Connect identity provider for the browser sign-on tests, on oidc-provider:
//   node idp.mjs CERT_CHAIN_PEM TLS_KEY_PEM SIGNING_KEY_PEM CLIENT_ID
// Serves https on 127.0.0.1 (a port the system chooses; "READY <port>" on standard output once
// it listens) with one public native client whose loopback redirect may use any port, signs
// the test user in and grants the scope without a form, and issues access tokens as JWTs for a
// default resource, signed with the given key (RS256 for an RSA key, ES256 for a P-256 key). It runs until its input closes.
import { readFileSync } from 'node:fs';
import { createPrivateKey } from 'node:crypto';
import https from 'node:https';

// Standard output carries the READY line alone (the test stops reading after it); the
// provider's own notices go to standard error.
for (const level of ['log', 'info', 'warn']) console[level] = (...args) => console.error(...args);
const { default: Provider } = await import('oidc-provider');

const [certFile, keyFile, signingKeyFile, clientId] = process.argv.slice(2);
const resource = 'urn:zembrica:gateway';
const privateKey = createPrivateKey(readFileSync(signingKeyFile));
const alg = privateKey.asymmetricKeyType === 'rsa' ? 'RS256' : 'ES256';
const signingKey = { ...privateKey.export({ format: 'jwk' }), use: 'sig', alg, kid: 'test-key' };

let handler = (req, res) => { res.statusCode = 503; res.end(); };
const server = https.createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, (req, res) => handler(req, res));

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const provider = new Provider(`https://127.0.0.1:${port}`, {
    clients: [{
      client_id: clientId,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code'],
      response_types: ['code'],
      redirect_uris: ['http://localhost/openid-callback'],
      id_token_signed_response_alg: alg,
    }],
    jwks: { keys: [signingKey] },
    cookies: { keys: ['browser-sign-on-test'] },
    pkce: { required: () => true },
    findAccount: async (ctx, sub) => ({ accountId: sub, claims: async () => ({ sub }) }),
    interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
    features: {
      devInteractions: { enabled: false },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => resource,
        useGrantedResource: () => true,
        getResourceServerInfo: () => ({ scope: 'openid', audience: resource, accessTokenFormat: 'jwt', jwt: { sign: { alg } } }),
      },
    },
  });
  // The interaction signs the test user in, then grants what is asked, without any form.
  provider.use(async (ctx, next) => {
    if (!ctx.path.startsWith('/interaction/')) return next();
    const details = await provider.interactionDetails(ctx.req, ctx.res);
    let result;
    if (details.prompt.name === 'login') {
      result = { login: { accountId: 'browser-user' } };
    } else {
      const grant = details.grantId ? await provider.Grant.find(details.grantId)
        : new provider.Grant({ accountId: details.session.accountId, clientId: details.params.client_id });
      const missing = details.prompt.details;
      if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
      if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
      for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes ?? {})) {
        grant.addResourceScope(indicator, scopes.join(' '));
      }
      result = { consent: { grantId: await grant.save() } };
    }
    await provider.interactionFinished(ctx.req, ctx.res, result, { mergeWithLastSubmission: false });
  });
  handler = provider.callback();
  process.stdout.write(`READY ${port}\n`);
});

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
